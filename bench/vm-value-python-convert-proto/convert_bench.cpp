// Workflow values to and from protobuf: the conversion of action arguments on the way out and
// of action outcomes on the way in, in wire bytes per second.
//
// With glibc's default malloc settings the 10,000-record cases are dominated by returning and
// re-faulting memory between iterations (the same holds for a plain clone of the value); run
// with MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ set high to see the conversion alone.
#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/vm_value_python_convert_proto/action.hpp>
#include <trelvon/vm_value_python_convert_proto/value.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using trelvon::vm_value::Dict;
using trelvon::vm_value::List;
using trelvon::vm_value::PromiseValue;
using trelvon::vm_value::ReadyValue;
using trelvon::vm_value_python_convert_proto::ActionArgumentsConverter;
using trelvon::vm_value_python_convert_proto::ActionOutcomeConverter;
using trelvon::vm_value_python_convert_proto::Converter;

// A list of `n` records, each a dict of an id, a name, a score, a flag and a short tag list.
ReadyValue records(int n) {
  List items;
  items.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    Dict d;
    d.insert_or_assign("id", PromiseValue{ReadyValue::from_int(k)});
    d.insert_or_assign("name", PromiseValue{ReadyValue::from_string(fmt::format("user-{}", k))});
    d.insert_or_assign("score", PromiseValue{ReadyValue::from_float(k * 0.5)});
    d.insert_or_assign("active", PromiseValue{ReadyValue::from_bool(k % 2 == 0)});
    d.insert_or_assign(
        "tags", PromiseValue{ReadyValue::from_list({PromiseValue{ReadyValue::from_string("a")},
                                                    PromiseValue{ReadyValue::none()}})});
    items.emplace_back(ReadyValue::from_dict(std::move(d)));
  }
  return ReadyValue::from_list(std::move(items));
}

void BM_OutgoingConvertAndEncode(benchmark::State& state) {
  const ReadyValue value = records(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto message = Converter{}.try_convert(value);
    std::string wire = message->SerializeAsString();
    bytes = wire.size();
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_OutgoingConvertAndEncode)->Arg(10)->Arg(1000)->Arg(10000);

// The same value as an action's one argument: its dispatch as the call path makes it (the
// arguments written straight from the value), compare with the message tree above.
void BM_ActionDispatch(benchmark::State& state) {
  const std::vector<ReadyValue> arguments{records(static_cast<int>(state.range(0)))};
  const trelvon::action_core::ActionRef ref{"act", "mod", {"value"}};
  const std::vector<std::uint8_t> metadata(32, 1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto dispatch = ActionArgumentsConverter{}.try_convert(ref, arguments, metadata);
    bytes = dispatch->arguments().size();
    benchmark::DoNotOptimize(dispatch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ActionDispatch)->Arg(10)->Arg(1000)->Arg(10000);

// The size check every action call makes before anything is built.
void BM_OversizedCallCheck(benchmark::State& state) {
  const std::vector<ReadyValue> arguments{records(static_cast<int>(state.range(0)))};
  const trelvon::action_core::ActionRef ref{"act", "mod", {"value"}};
  for (auto _ : state) {
    auto over = trelvon::vm_value_python_convert_proto::oversized_call(ref, arguments, 32);
    benchmark::DoNotOptimize(over);
  }
}
BENCHMARK(BM_OversizedCallCheck)->Arg(10)->Arg(1000)->Arg(10000);

void BM_IncomingDecodeAndConvert(benchmark::State& state) {
  trelvon::python_value::ActionOutcome outcome;
  *outcome.mutable_value() = *Converter{}.try_convert(records(static_cast<int>(state.range(0))));
  const std::string payload = outcome.SerializeAsString();
  for (auto _ : state) {
    auto converted = ActionOutcomeConverter{}.try_convert(std::string_view(payload));
    benchmark::DoNotOptimize(converted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_IncomingDecodeAndConvert)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
