// Compile time of a generated program: 50 functions with 20 statements each (1,000
// statements), mixing assignments, arithmetic, conditionals, loops, calls of other workflow
// functions, action calls with and without policies, try/except and returns.
#include <benchmark/benchmark.h>

#include <string>

#include <trelvon/vm_compiler_for_ast_old/compile.hpp>

#include "ast_builder.hpp"

namespace {

using namespace trelvon::vm_ast_old::build;
using trelvon::vm_ast_old::BinaryOpKind;
using trelvon::vm_ast_old::GlobalFunction;

// The program's functions are named f0 to f49, and each calls the next one, so this is also the
// length of the call chain.
constexpr int function_count = 50;
// Nothing enforces this number: it has to match the top-level statements that body_of appends, and
// it feeds only the reported counter.
constexpr int statements_per_function = 20;

// Builds the body of function `f` as 20 top-level statements; those nested in branches, loops and
// handlers are not counted. Statements read only the parameters a and b or names bound earlier, so
// their order matters.
trelvon::vm_ast_old::Block body_of(int f) {
  trelvon::vm_ast_old::Block b;
  auto& s = b.statements;
  const std::string callee = "f" + std::to_string((f + 1) % function_count);
  // The literal differs per function, so no two bodies are identical.
  s.push_back(assign({"x"}, add(var("a"), lit(f))));
  s.push_back(assign({"y"}, bin(BinaryOpKind::Mul, var("x"), var("b"))));
  // Both branches assign z, which the list below reads.
  s.push_back(if_(bin(BinaryOpKind::Gt, var("x"), lit(10)), block(assign({"z"}, lit(1))), {},
                  block(assign({"z"}, lit(2)))));
  s.push_back(assign({"items"}, list(var("x"), var("y"), var("z"))));
  s.push_back(for_({"i", "v"}, global(GlobalFunction::Enumerate, exprs(var("items"))),
                   block(assign({"y"}, add(var("y"), var("v"))))));
  s.push_back(assign({"r"}, action("fetch", kwargs(kw("url", lit_s("u")), kw("n", var("x"))))));
  s.push_back(assign({"q"}, action("fetch", kwargs(kw("url", var("r"))),
                                   {retry(3, {"Exception"}, 2), timeout(30)})));
  s.push_back(assign({"n"}, lit(0)));
  s.push_back(
      while_(bin(BinaryOpKind::Lt, var("n"), lit(3)), block(assign({"n"}, add(var("n"), lit(1))))));
  s.push_back(try_(block(action_stmt(acall("notify", kwargs(kw("m", var("q")))))),
                   Handler{{"ValueError"}, "e", block(assign({"q"}, none()))}));
  s.push_back(assign({"d"}, dict(entry(lit_s("k"), var("q")), entry(lit_s("n"), var("n")))));
  s.push_back(assign({"p", "w"}, var("items")));
  s.push_back(assign({"g"}, index(var("d"), lit_s("k"))));
  s.push_back(assign({"h"}, global(GlobalFunction::Len, exprs(var("items")), {}, "len")));
  // The last function assigns 0 instead: for f = 49 the modulo gives callee "f0", and calling it
  // would close the chain into a cycle.
  s.push_back(
      assign({"c"}, f + 1 < function_count ? call(callee, exprs(var("h"), var("g"))) : lit(0)));
  s.push_back(assign({"u1", "u2"}, parallel(calls(acall("a"), acall("b")))));
  s.push_back(
      assign({"all"}, spread(var("items"), "it", acall("each", kwargs(kw("v", var("it")))))));
  // The benchmark compiles this program without running it, so the sleep adds no waiting time.
  s.push_back(sleep(lit(1)));
  s.push_back(expr_stmt(un(trelvon::vm_ast_old::UnaryOpKind::Not, var("c"))));
  s.push_back(ret(add(var("c"), var("h"))));
  return b;
}

trelvon::vm_ast_old::Program generated_program() {
  trelvon::vm_ast_old::Program p;
  for (int f = 0; f < function_count; ++f) {
    // The name must match the callee string made in body_of, and the two parameters match the two
    // arguments passed there.
    p.functions.push_back(fn("f" + std::to_string(f), {"a", "b"}, {body_of(f), {}}));
  }
  return p;
}

void BM_CompileThousandStatements(benchmark::State& state) {
  // Built once outside the loop, so building the tree is not timed.
  const auto program = generated_program();
  for (auto _ : state) {
    auto compiled = trelvon::vm_compiler_for_ast_old::compile_with_metadata(program);
    if (!compiled) state.SkipWithError(compiled.error().message().c_str());
    benchmark::DoNotOptimize(compiled);
  }
  // A constant 50 * 20 = 1000, not a count taken from the program.
  state.counters["statements"] = function_count * statements_per_function;
}
BENCHMARK(BM_CompileThousandStatements)->Unit(benchmark::kMicrosecond);

}  // namespace
