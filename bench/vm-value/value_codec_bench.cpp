// Encoding and decoding large workflow values in their stored form, in bytes per second.
#include <trelvon/vm_value/value.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using trelvon::vm_value::Dict;
using trelvon::vm_value::List;
using trelvon::vm_value::PromiseStateId;
using trelvon::vm_value::PromiseValue;
using trelvon::vm_value::ReadyValue;

// 100,000 mixed elements: integers of every width, floats, short and longer strings, booleans,
// None, pending promises and small nested lists.
ReadyValue mixed_list() {
  List items;
  items.reserve(100000);
  for (int k = 0; k < 100000; ++k) {
    // The remainder picks the kind, giving 12,500 elements of each in a repeating pattern of
    // eight, so neighbouring elements differ in type.
    switch (k % 8) {
      case 0:
        items.emplace_back(ReadyValue::from_int(k));
        break;
      case 1:
        // The cast has to come before the multiplication: at k = 99,993 the product is
        // -9,999,599,979, which does not fit a 32-bit int.
        items.emplace_back(ReadyValue::from_int(-static_cast<std::int64_t>(k) * 100003));
        break;
      case 2:
        // k is 2, 10, 18 and so on here, so the value always ends in .5 (0.5, 2.5, 4.5) and is
        // never a whole number.
        items.emplace_back(ReadyValue::from_float(k * 0.25));
        break;
      case 3:
        items.emplace_back(ReadyValue::from_string(fmt::format("item-{}", k)));
        break;
      case 4:
        items.emplace_back(
            ReadyValue::from_string(fmt::format("a longer text value number {}", k)));
        break;
      case 5:
        // k is always odd in this case, so a test on k % 2 would give one constant; k % 3 yields
        // both values (5 false, 21 true).
        items.emplace_back(ReadyValue::from_bool(k % 3 == 0));
        break;
      case 6:
        items.push_back(PromiseValue::pending(PromiseStateId{static_cast<std::uint64_t>(k)}));
        break;
      default:
        items.emplace_back(ReadyValue::from_list(
            {PromiseValue{ReadyValue::none()}, PromiseValue{ReadyValue::from_int(k)}}));
    }
  }
  return ReadyValue::from_list(std::move(items));
}

ReadyValue big_dict() {
  Dict d;
  for (int k = 0; k < 10000; ++k) {
    // Zero padding gives every key the same nine characters and makes the 10,000 keys arrive in
    // sorted order. Values alternate: key-00007 holds the integer 7, key-00008 the string "value
    // 8".
    d.insert_or_assign(fmt::format("key-{:05}", k),
                       k % 2 ? PromiseValue{ReadyValue::from_int(k)}
                             : PromiseValue{ReadyValue::from_string(fmt::format("value {}", k))});
  }
  return ReadyValue::from_dict(std::move(d));
}

void encode(benchmark::State& state, const ReadyValue& value) {
  trelvon::msgpack::Bytes out;
  for (auto _ : state) {
    out.clear();
    trelvon::msgpack::encode_into(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop the buffer still holds the last encoding, whose length stands for every pass
  // since the value does not change.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["blob_bytes"] = static_cast<double>(out.size());
}

void decode(benchmark::State& state, const ReadyValue& value) {
  const auto blob = trelvon::msgpack::encode(value);
  for (auto _ : state) {
    // Like the copy in clone, the result dies inside the loop, so building and freeing the value
    // tree are both timed.
    auto v = trelvon::msgpack::decode<ReadyValue>(blob);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
}

void clone(benchmark::State& state, const ReadyValue& value) {
  // Cloning produces no bytes, so the encoded length is taken once, untimed, as the yardstick.
  // This puts clone on the same bytes-per-second scale as encode and decode of that value.
  const auto blob_size = trelvon::msgpack::encode(value).size();
  for (auto _ : state) {
    ReadyValue copy = value.clone();
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_size));
}

// Callers evaluate this as an argument, before the helper enters its timed loop, so even the first
// call's construction stays out of the measurement.
const ReadyValue& list_value() {
  static const ReadyValue v = mixed_list();
  return v;
}
const ReadyValue& dict_value() {
  static const ReadyValue v = big_dict();
  return v;
}

void BM_EncodeMixedList(benchmark::State& s) {
  encode(s, list_value());
}
void BM_DecodeMixedList(benchmark::State& s) {
  decode(s, list_value());
}
void BM_CloneMixedList(benchmark::State& s) {
  clone(s, list_value());
}
void BM_EncodeDict10k(benchmark::State& s) {
  encode(s, dict_value());
}
void BM_DecodeDict10k(benchmark::State& s) {
  decode(s, dict_value());
}
void BM_CloneDict10k(benchmark::State& s) {
  clone(s, dict_value());
}

BENCHMARK(BM_EncodeMixedList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMixedList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneMixedList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDict10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDict10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneDict10k)->Unit(benchmark::kMillisecond);

}  // namespace
