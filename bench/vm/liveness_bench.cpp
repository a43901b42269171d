// The register liveness analysis of one long workflow function, compiled by the workflow
// compiler, up to the largest such function a registration can carry (a program message is at
// most 25 MiB; a line `vN = h(v=N)` takes about 66 bytes of it, so about 390,000 lines).
//
//   wide/N    N lines `vN = h(v=N)`: every result dead once written, one temporary per line.
//   held/N    N values assigned first, then N lines `if vK: return vK`, then all of them read
//             at the end: exact runs would number N^2 / 2, so the analysis works to its
//             budgets (steps, then runs) and keeps the rest whole.
//
// Counters: the analysis's bytes, and per instruction of the function. CPU time per analysis.
//
//   trelvon_bench_vm_liveness
//   trelvon_bench_vm_liveness --benchmark_filter=wide/390000
//
// Run on the release preset, pinned: taskset -c 2-7 build/release/bench/vm/trelvon_bench_...
#include <benchmark/benchmark.h>

#include <trelvon/process_heap/process_heap.hpp>
#include <trelvon/vm_compiler_for_ast_old/compile.hpp>
#include <trelvon/vm_runtime/register_liveness.hpp>

#include "ast_builder.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace {

using namespace trelvon::vm_ast_old::build;
using trelvon::vm_instructions_fullset::Executable;
using trelvon::vm_runtime::RegisterLiveness;

std::string v(std::int64_t k) {
  return "v" + std::to_string(k);
}

trelvon::vm_ast_old::Program wide(std::int64_t n) {
  auto body = block();
  for (std::int64_t k = 1; k <= n; ++k) {
    body.node.statements.push_back(assign({v(k)}, call("h", {}, kwargs(kw("v", lit(k))))));
  }
  body.node.statements.push_back(ret(var(v(n))));
  return program(fn("wf", {}, std::move(body)), fn("h", {"v"}, block(ret(var("v")))));
}

trelvon::vm_ast_old::Program held(std::int64_t n) {
  auto body = block();
  for (std::int64_t k = 1; k <= n; ++k) body.node.statements.push_back(assign({v(k)}, lit(k)));
  for (std::int64_t k = 1; k <= n; ++k) {
    body.node.statements.push_back(if_(var(v(k)), block(ret(var(v(k))))));
  }
  std::vector<E> all;
  for (std::int64_t k = 1; k <= n; ++k) all.push_back(var(v(k)));
  body.node.statements.push_back(ret(
      global(trelvon::vm_ast_old::GlobalFunction::Len,
             exprs(expr(trelvon::vm_ast_old::Expr{trelvon::vm_ast_old::ListExpr{std::move(all)}})),
             {}, "len")));
  return program(fn("wf", {}, std::move(body)));
}

void analyse(benchmark::State& state, trelvon::vm_ast_old::Program (*make)(std::int64_t)) {
  trelvon::process_heap::configure();
  auto compiled = trelvon::vm_compiler_for_ast_old::compile_with_metadata(make(state.range(0)));
  if (!compiled) {
    state.SkipWithError(compiled.error().message().c_str());
    return;
  }
  const Executable& executable = compiled->executable;
  std::size_t instructions = 0;
  for (const auto& s : executable.functions[0].states) instructions += s.instructions.size();
  std::size_t bytes = 0;
  for (auto _ : state) {
    RegisterLiveness liveness(executable);
    bytes = liveness.bytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["states"] = static_cast<double>(executable.functions[0].states.size());
  state.counters["registers"] = static_cast<double>(executable.functions[0].num_regs);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_instruction"] =
      static_cast<double>(bytes) / static_cast<double>(instructions);
}

void BM_Wide(benchmark::State& state) {
  analyse(state, wide);
}
void BM_Held(benchmark::State& state) {
  analyse(state, held);
}
BENCHMARK(BM_Wide)
    ->Name("wide")
    ->Arg(10000)
    ->Arg(16000)
    ->Arg(100000)
    ->Arg(390000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_Held)
    ->Name("held")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
