#include "first_format_blobs.hpp"

#include <trelvon/msgpack/hex.hpp>
#include <trelvon/vm_codec_msgpack/runtime.hpp>
#include <trelvon/vm_codec_msgpack/snapshot.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_codec_msgpack {
namespace {

namespace rc = vm_runtime_core;
using msgpack::from_hex_and_text;

const MsgPackCodec codec;

// One ready TopLevel frame of function 0 at state 0 with register 0 holding Int 5.
constexpr std::string_view snapshot_bytes =
    R"(94 91 96 00 00 91 81 a5 "Ready" 81 a3 "Int" 05 c0 90 a8 "TopLevel" 90 92 00 80 07)";

TEST(DecodeRuntime, PairsTheStateWithTheSharedExecutable) {
  auto executable = std::make_shared<const vm_runtime::Executable>();
  auto rt = decode_runtime(codec, from_hex_and_text(snapshot_bytes), executable);
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_EQ(rt->executable(), executable);
  EXPECT_EQ(executable.use_count(), 2);
  ASSERT_EQ(rt->state().ready.size(), 1u);
  EXPECT_EQ(rt->state().effect_counter, 7u);
  EXPECT_EQ(rt->state().ready.front().regs.size(), 1u);
}

TEST(DecodeRuntime, TheRevivedRuntimeRunsOn) {
  // Function 0, state 0: Return r0. The revived frame returns its register's Int 5 as the
  // instance's completion, numbered with the stored effect counter.
  auto executable = codec.decode<vm_runtime::Executable>(
      from_hex_and_text(R"(91 91 92 91 91 91 81 a7 "CoreSet" 81 a6 "Return" 91 00 01)"));
  ASSERT_TRUE(executable) << executable.error().message();
  auto rt = decode_runtime(codec, from_hex_and_text(snapshot_bytes),
                           std::make_shared<const vm_runtime::Executable>(std::move(*executable)));
  ASSERT_TRUE(rt) << rt.error().message();
  auto out = rt->run();
  ASSERT_TRUE(out);
  const auto* emitted = std::get_if<vm_runtime::Runtime::Emitted>(&*out);
  ASSERT_NE(emitted, nullptr);
  EXPECT_EQ(emitted->number.value, 7u);
  const auto& core = std::get<vm_interpreter_coreset::Effect>(emitted->effect);
  EXPECT_EQ(std::get<vm_interpreter_coreset::Complete>(core).value,
            vm_value::ReadyValue::from_int(5));
  EXPECT_EQ(rt->state().effect_counter, 8u);
}

TEST(DecodeRuntime, InitialSnapshotOfANewInstance) {
  // The first snapshot of a new instance: the entry function (4 registers) with its two
  // arguments, written once and revived with the same executable.
  auto executable = codec.decode<vm_runtime::Executable>(
      from_hex_and_text(R"(91 91 92 91 91 91 81 a7 "CoreSet" 81 a6 "Return" 91 00 04)"));
  ASSERT_TRUE(executable) << executable.error().message();
  auto shared = std::make_shared<const vm_runtime::Executable>(std::move(*executable));
  auto fresh = vm_runtime::Runtime::with_custom_entrypoint(
      shared,
      vm_runtime_callspec::CallSpec{vm_bytecode_core::FunctionId{0},
                                    {vm_value::PromiseValue{vm_value::ReadyValue::from_string("a")},
                                     vm_value::PromiseValue{vm_value::ReadyValue::none()}}});
  ASSERT_TRUE(fresh);
  msgpack::Bytes out;
  ASSERT_TRUE(encode_snapshot(codec, out, fresh->state()));
  EXPECT_EQ(
      msgpack::to_hex(out),
      msgpack::to_hex(from_hex_and_text(R"(96 02 91 96 00 00 94 81 a5 "Ready" 81 a6 "String" a1 "a"
                                 81 a5 "Ready" a4 "None" c0 c0 c0 90 a8 "TopLevel" 00 80 92 00 80 00)")));
  auto revived = decode_runtime(codec, out, shared);
  ASSERT_TRUE(revived) << revived.error().message();
  EXPECT_EQ(revived->state(), fresh->state());
}

TEST(DecodeRuntime, FailureReleasesTheExecutableFirst) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
    std::string_view error;
  };
  const Case cases[] = {
      {"empty", "", "IO error while reading marker: failed to fill whole buffer"},
      {"three fields", "93 90 90 92 00 80",
       "invalid length 3, expected struct RuntimeState with 4 elements"},
      {"truncated", R"(94 91 96 00 00 91 81 a5 "Ready")",
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto executable = std::make_shared<const vm_runtime::Executable>();
    std::weak_ptr<const vm_runtime::Executable> watch = executable;
    auto rt = decode_runtime(codec, from_hex_and_text(c.bytes), std::move(executable));
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().message(), c.error);
    EXPECT_TRUE(watch.expired());
  }
  // A caller that keeps its own reference finds the count as it was before the call.
  auto kept = std::make_shared<const vm_runtime::Executable>();
  EXPECT_FALSE(decode_runtime(codec, from_hex_and_text("90"), kept));
  EXPECT_EQ(kept.use_count(), 1);
}

// Runs until the instance's outcome, resolving each sleep it waits on with None; between two
// settlements the runtime drops what it can no longer read and is stored and read back, as a
// node stores it after each. Answers the completed value's debug form, or what went wrong.
std::string finish(vm_runtime::Runtime rt) {
  for (int round = 0; round < 100; ++round) {
    auto out = rt.run();
    if (!out) return "step error: " + vm_runtime::debug(out.error());
    if (const auto* emitted = std::get_if<vm_runtime::Runtime::Emitted>(&*out)) {
      const auto* core = std::get_if<vm_interpreter_coreset::Effect>(&emitted->effect);
      if (!core) return "an effect other than the outcome";
      if (const auto* done = std::get_if<vm_interpreter_coreset::Complete>(core)) {
        return done->value.debug();
      }
      return "unhandled exception";
    }
    const auto waiting = rt.state().waiting_promise_ids();
    if (waiting.empty()) return "idle with nothing waiting";
    // The sleeps were made last; the promises of the calls that sleep wait too, and are settled
    // by those calls.
    if (!rt.resolve_promise(waiting.back(), vm_value::ReadyValue::none())) return "refused";
    rt.release_unreachable();
    msgpack::Bytes blob;
    if (!encode_snapshot(codec, blob, rt.state())) return "not encoded";
    auto back = decode_runtime(codec, blob, rt.executable());
    if (!back) return "not decoded: " + back.error().message();
    if (back->state() != rt.state()) return "read back differently";
    rt = std::move(*back);
  }
  return "no outcome";
}

// Snapshots the build before stored in the first format (the promise table an array indexed by
// id) are read, run on to their outcome, and stored again in the current format, holding only
// what the run can still reach.
TEST(DecodeRuntime, SnapshotsOfTheFirstFormatRunOnToTheirOutcome) {
  struct Case {
    std::string_view what;
    std::string_view executable;
    std::string_view snapshot;
    std::uint64_t promises;
    std::size_t waiting;
    std::string_view outcome;
  };
  const Case cases[] = {
      {"a caught exception, then a sleep", first_format::caught_then_sleep_executable,
       first_format::caught_then_sleep_snapshot, 26, 1,
       R"(Dict({"total": Ready(Int(1380)), "a": Ready(Int(2)), "b": Ready(Int(4)), )"
       R"("kept": Ready(List([Ready(Int(10)), Ready(Int(12))])), "c": Ready(Int(2760))}))"},
      {"a gather of two sleeping calls", first_format::gather_of_sleeps_executable,
       first_format::gather_of_sleeps_snapshot, 25, 4,
       R"(Dict({"total": Ready(Int(380)), "a": Ready(Int(10)), "b": Ready(Int(20)), )"
       R"("c": Ready(Int(6))}))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto executable = codec.decode<vm_runtime::Executable>(msgpack::from_hex(c.executable));
    ASSERT_TRUE(executable) << executable.error().message();
    auto shared = std::make_shared<const vm_runtime::Executable>(std::move(*executable));
    const msgpack::Bytes stored = msgpack::from_hex(c.snapshot);
    auto rt = decode_runtime(codec, stored, shared);
    ASSERT_TRUE(rt) << rt.error().message();
    const auto& promises = rt->state().promise_states;
    EXPECT_EQ(promises.next_id().value, c.promises);
    EXPECT_EQ(promises.entries(), c.promises);
    EXPECT_EQ(rt->state().waiting_promise_ids().size(), c.waiting);

    // Stored again: the promises it is done with are gone, their ids stay taken.
    vm_runtime::Runtime again(rt->state(), shared);
    again.release_unreachable();
    EXPECT_EQ(again.state().promise_states.next_id().value, c.promises);
    EXPECT_LT(again.state().promise_states.entries(), c.waiting + 3);
    msgpack::Bytes blob;
    ASSERT_TRUE(encode_snapshot(codec, blob, again.state()));
    EXPECT_LT(blob.size(), stored.size() / 2);
    EXPECT_EQ(again.state().promise_states.push_waiting().value, c.promises);

    EXPECT_EQ(finish(std::move(*rt)), c.outcome);
  }
}

}  // namespace
}  // namespace trelvon::vm_codec_msgpack
