// A pure integer loop in the VM beside the same function in CPython (/usr/bin/python3).
//
//   def f(n):
//       i = 0
//       s = 0
//       while i < n:
//           s = s + i
//           i = i + 1
//       return s
//
// The VM runs the bytecode the compiler lowers this to (a condition state, a body state, a
// load of the constant 1 per iteration). The CPython figure is measured inside the
// interpreter with time.perf_counter around one call, so process start-up is not counted; it is
// reported as manual time. BM_VmLoop also reports the CPython time of the same n and the ratio
// (VM time / CPython time: below 1 means the VM is faster).
#include <trelvon/vm_runtime/runtime.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace trelvon {
namespace v {
using vm_bytecode_core::FunctionId;
using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;
using vm_compiler_for_ast_old_const_value::ConstValue;
using vm_instructions_coreset::CoreSet;
using vm_instructions_fullset::Executable;
using vm_instructions_fullset::FullSet;
using vm_instructions_fullset::Function;
using vm_instructions_pureset::BinaryOp;
using vm_instructions_pureset::BinaryOpKind;
using vm_instructions_pureset::PureSet;
using vm_value::PromiseValue;
using vm_value::ReadyValue;
namespace pure = vm_instructions_pureset;
namespace core = vm_instructions_coreset;
}  // namespace v
}  // namespace trelvon

namespace {

namespace v = trelvon::v;
using trelvon::vm_runtime::Runtime;

constexpr std::int64_t iterations = 1'000'000;

v::RegisterId r(std::uint64_t i) {
  return v::RegisterId{i};
}
v::StateId s(std::uint64_t i) {
  return v::StateId{i};
}
v::FullSet load_int(std::uint64_t dst, std::int64_t x) {
  return v::FullSet{v::PureSet{v::pure::LoadConst{r(dst), v::ConstValue{x}}}};
}
v::FullSet bin(v::BinaryOpKind k, std::uint64_t dst, std::uint64_t a, std::uint64_t b) {
  return v::FullSet{v::PureSet{v::pure::Binary{k, v::BinaryOp{r(dst), r(a), r(b)}}}};
}
template <typename T>
v::FullSet core(T c) {
  return v::FullSet{v::CoreSet{std::move(c)}};
}

std::shared_ptr<const v::Executable> loop_executable() {
  // r0 n, r1 i, r2 s, r3 condition, r4 the constant 1
  v::Function f{{}, 5};
  f.states.push_back({{load_int(1, 0), load_int(2, 0), core(v::core::Jump{s(1)})}});
  f.states.push_back({{bin(v::BinaryOpKind::Lt, 3, 1, 0), core(v::core::JumpIf{s(2), r(3)}),
                       core(v::core::Jump{s(3)})}});
  f.states.push_back({{bin(v::BinaryOpKind::Add, 2, 2, 1), load_int(4, 1),
                       bin(v::BinaryOpKind::Add, 1, 1, 4), core(v::core::Jump{s(1)})}});
  f.states.push_back({{core(v::core::Return{r(2)})}});
  return std::make_shared<const v::Executable>(v::Executable{{std::move(f)}});
}

std::int64_t run_vm(const std::shared_ptr<const v::Executable>& exe, std::int64_t n) {
  auto rt = Runtime::with_custom_entrypoint(
      exe, {v::FunctionId{0}, {v::PromiseValue(v::ReadyValue::from_int(n))}});
  auto out = rt->run();
  const auto& emitted = std::get<Runtime::Emitted>(*out);
  const auto& core_effect = std::get<trelvon::vm_interpreter_coreset::Effect>(emitted.effect);
  return std::get<trelvon::vm_interpreter_coreset::Complete>(core_effect).value.as_int();
}

// Seconds one call of f(n) takes in CPython, the best of `runs` calls in one process.
double cpython_seconds(std::int64_t n, int runs) {
  std::string cmd =
      "/usr/bin/python3 -c '\n"
      "import time\n"
      "def f(n):\n"
      "    i = 0\n"
      "    s = 0\n"
      "    while i < n:\n"
      "        s = s + i\n"
      "        i = i + 1\n"
      "    return s\n"
      "best = None\n"
      "for _ in range(" +
      std::to_string(runs) +
      "):\n"
      "    t0 = time.perf_counter()\n"
      "    r = f(" +
      std::to_string(n) +
      ")\n"
      "    t = time.perf_counter() - t0\n"
      "    best = t if best is None else min(best, t)\n"
      "assert r == " +
      std::to_string(n * (n - 1) / 2) +
      "\n"
      "print(best)\n'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double seconds = -1;
  if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
  pclose(p);
  return seconds;
}

void BM_VmLoop(benchmark::State& state) {
  auto exe = loop_executable();
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_vm(exe, iterations));
  }
  if (run_vm(exe, iterations) != iterations * (iterations - 1) / 2) {
    state.SkipWithError("wrong result");
    return;
  }
  // Best of five, measured the same way as the CPython figure, and the ratio of the two.
  double vm = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_vm(exe, iterations));
    vm = std::min(vm, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  double python = cpython_seconds(iterations, 5);
  state.counters["vm_best_ms"] = vm * 1e3;
  state.counters["cpython_best_ms"] = python * 1e3;
  state.counters["vm_over_cpython"] = python > 0 ? vm / python : 0;
  state.counters["ns_per_instruction"] = vm * 1e9 / (7.0 * iterations + 4);
}
BENCHMARK(BM_VmLoop)->Unit(benchmark::kMillisecond);

void BM_CPythonLoop(benchmark::State& state) {
  for (auto _ : state) {
    double seconds = cpython_seconds(iterations, 1);
    if (seconds < 0) {
      state.SkipWithError("python3 failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_CPythonLoop)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
