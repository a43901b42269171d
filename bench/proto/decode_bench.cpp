// The strict decoder against protobuf's generated parser on the same bytes: what the exact
// error paths cost.
#include <trelvon/proto/ast.pb.h>
#include <trelvon/proto/decode.hpp>
#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>

#include <benchmark/benchmark.h>

namespace {

using namespace trelvon;

// Builds one function `main` whose body has `statements` assignments, where statement i stands for
// `v<i> = x + i`; for 10 statements the last is `v9 = x + 9`. The encoded size grows with the
// count, so the benchmark argument sets the input size.
std::string program_bytes(int statements) {
  ast::Program program;
  auto* fn = program.add_functions();
  fn->set_name("main");
  fn->mutable_io()->add_inputs("x");
  for (int i = 0; i < statements; ++i) {
    auto* stmt = fn->mutable_body()->add_statements();
    stmt->mutable_span()->set_start_line(static_cast<unsigned>(i));
    auto* assign = stmt->mutable_assignment();
    assign->add_targets("v" + std::to_string(i));
    auto* op = assign->mutable_value()->mutable_binary_op();
    op->set_op(ast::BINARY_OPERATOR_ADD);
    op->mutable_left()->mutable_variable()->set_name("x");
    op->mutable_right()->mutable_literal()->set_int_value(i);
  }
  return program.SerializeAsString();
}

// Builds a list of one-entry dicts, so each item adds several levels of nested messages around a
// single double: item 3 is `{"k3": 1.5}`.
std::string outcome_bytes(int items) {
  python_value::ActionOutcome outcome;
  auto* list = outcome.mutable_value()->mutable_list_value();
  for (int i = 0; i < items; ++i) {
    auto* entry = list->add_items()->mutable_dict_value()->add_entries();
    entry->set_key("k" + std::to_string(i));
    entry->mutable_value()->mutable_primitive_value()->set_double_value(i * 0.5);
  }
  return outcome.SerializeAsString();
}

void BM_StrictProgram(benchmark::State& state) {
  // The input is serialized once, ahead of the loop, so only decoding is timed.
  const auto bytes = program_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(proto::decode<ast::Program>(bytes));
  // Throughput counts input bytes, which makes the result comparable with BM_GeneratedProgram at
  // the same argument.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
void BM_GeneratedProgram(benchmark::State& state) {
  const auto bytes = program_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new message per iteration keeps the parser from reusing memory of the previous one; its
    // construction and destruction are therefore part of the time.
    ast::Program p;
    benchmark::DoNotOptimize(p.ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
void BM_StrictOutcome(benchmark::State& state) {
  const auto bytes = outcome_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(proto::decode<python_value::ActionOutcome>(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
void BM_GeneratedOutcome(benchmark::State& state) {
  const auto bytes = outcome_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Declared inside the loop for the same reason as in BM_GeneratedProgram.
    python_value::ActionOutcome o;
    benchmark::DoNotOptimize(o.ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Both decoders of a pair need the same arguments, otherwise they would not be compared on equal
// bytes.
BENCHMARK(BM_StrictProgram)->Arg(10)->Arg(1000);
BENCHMARK(BM_GeneratedProgram)->Arg(10)->Arg(1000);
BENCHMARK(BM_StrictOutcome)->Arg(10)->Arg(1000);
BENCHMARK(BM_GeneratedOutcome)->Arg(10)->Arg(1000);

}  // namespace
