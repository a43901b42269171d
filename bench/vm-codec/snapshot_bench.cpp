// Snapshot encode and decode of a realistic instance: 100 frames (20 ready, 80 parked on
// promises), 10,000 promises (most of them settled with action results), about 3 MB of values.
// Reported in bytes of snapshot per second.
#include <trelvon/vm_codec_msgpack/snapshot.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace rc = trelvon::vm_runtime_core;
using trelvon::vm_bytecode_core::FunctionId;
using trelvon::vm_bytecode_core::RegisterId;
using trelvon::vm_bytecode_core::StateId;
using trelvon::vm_codec_msgpack::MsgPackCodec;
using trelvon::vm_value::Dict;
using trelvon::vm_value::PromiseStateId;
using trelvon::vm_value::PromiseValue;
using trelvon::vm_value::ReadyValue;

// An action result: a record of a few fields, one of them a list of line items.
ReadyValue action_result(std::uint64_t k) {
  // Each field is a different kind of value, so one record takes the codec through integer,
  // string, float, bool and nested list. The note is a fixed 120 bytes, while the name and score
  // vary with k.
  Dict d;
  d.insert_or_assign("id", PromiseValue{ReadyValue::from_int(static_cast<std::int64_t>(k))});
  d.insert_or_assign("name",
                     PromiseValue{ReadyValue::from_string("customer-" + std::to_string(k))});
  d.insert_or_assign("note", PromiseValue{ReadyValue::from_string(std::string(120, 'n'))});
  d.insert_or_assign("score", PromiseValue{ReadyValue::from_float(0.25 * static_cast<double>(k))});
  d.insert_or_assign("active", PromiseValue{ReadyValue::from_bool(k % 2 == 0)});
  trelvon::vm_value::List items;
  for (int i = 0; i < 4; ++i) {
    items.push_back(PromiseValue{ReadyValue::from_string("item-" + std::to_string(i))});
  }
  d.insert_or_assign("items", PromiseValue{ReadyValue::from_list(std::move(items))});
  return ReadyValue::from_dict(std::move(d));
}

// Fills the 24 registers in groups of four: an integer, an action record, a pending promise, and a
// fourth slot left as default-constructed. That makes six of each per frame. For k = 2, r = 4 the
// group holds 8, the record for 6 and pending promise 24.
rc::Frame make_frame(std::uint64_t k) {
  std::vector<rc::Registers::Slot> regs(24);
  for (std::uint64_t r = 0; r < regs.size(); r += 4) {
    regs[r] = PromiseValue{ReadyValue::from_int(static_cast<std::int64_t>(r * k))};
    regs[r + 1] = PromiseValue{action_result(k + r)};
    regs[r + 2] = PromiseValue::pending(PromiseStateId{k * 10 + r});
  }
  // Only frame 0 is a top-level frame; each other k becomes a function call tied to promise k.
  // Callers therefore pass distinct k values to get distinct frames.
  return rc::Frame{
      FunctionId{k % 7},
      StateId{k % 13},
      rc::Registers{std::move(regs)},
      std::nullopt,
      rc::ExceptionHandlers{{{trelvon::vm_exception_handler::ExceptionHandler{
          StateId{3}, {"ActionTimeout"}, RegisterId{2}}}}},
      k == 0 ? rc::FrameKind{rc::TopLevel{}} : rc::FrameKind{rc::FnCall{PromiseStateId{k}}}};
}

rc::RuntimeState realistic_state() {
  rc::RuntimeState s;
  for (std::uint64_t k = 0; k < 20; ++k) s.ready.push_back(make_frame(k));
  // The range test comes before the modulo test, so 9900 and 9950 become waiting promises although
  // both divide by 50. The result is 80 waiting, 198 rejected and 9,722 resolved.
  for (std::uint64_t k = 0; k < 10000; ++k) {
    if (k >= 9900 && k < 9980) {
      // Subtracting 9880 maps 9900..9979 to frames 20..99, continuing after the ready frames
      // 0..19, so no frame number is used twice.
      s.promise_states.append(rc::Waiting{{rc::AwaitWaiter{rc::Continuation<rc::ResumeWithValue>{
          make_frame(k - 9880), rc::ResumeWithValue{RegisterId{1}}}}}});
    } else if (k % 50 == 0) {
      s.promise_states.append(rc::Settled{
          rc::Rejected{rc::Exception{"ActionTimeout", PromiseValue{ReadyValue::none()}}}});
    } else {
      s.promise_states.append(rc::Settled{rc::Resolved{PromiseValue{action_result(k)}}});
    }
  }
  s.effect_counter = 10000;
  return s;
}

// Built on the first call and kept, because the library may enter a benchmark function several
// times while it settles the iteration count. Both benchmarks read this same object.
const rc::RuntimeState& state() {
  static const rc::RuntimeState s = realistic_state();
  return s;
}

void BM_SnapshotEncode(benchmark::State& bench) {
  const MsgPackCodec codec;
  trelvon::msgpack::Bytes out;
  for (auto _ : bench) {
    out.clear();  // the driver loop reuses one buffer
    auto ok = encode_snapshot(codec, out, state());
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  // The buffer is cleared on each pass, so its size here is that of one snapshot, and the product
  // is the total over all iterations.
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * out.size()));
  bench.counters["snapshot_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_SnapshotEncode)->Unit(benchmark::kMillisecond);

void BM_SnapshotDecode(benchmark::State& bench) {
  const MsgPackCodec codec;
  trelvon::msgpack::Bytes blob;
  // The blob is encoded once, ahead of the loop, so only decoding is timed. Returning on failure
  // keeps an unusable blob out of the loop and the counters.
  if (!encode_snapshot(codec, blob, state())) {
    bench.SkipWithError("encode failed");
    return;
  }
  for (auto _ : bench) {
    // The decoded state is destroyed at the end of each pass, so the reported time includes
    // freeing it.
    auto back = decode_snapshot(codec, blob);
    benchmark::DoNotOptimize(back);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * blob.size()));
  bench.counters["snapshot_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_SnapshotDecode)->Unit(benchmark::kMillisecond);

}  // namespace
