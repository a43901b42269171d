// Stored form at every stop: a program of nested calls (a loop calling a function that calls
// two more, one of them recursive, an action call and a raise inside the nesting, handlers in
// the callee and in its caller) is run under every instruction budget from 1 to 60. Each run
// stops at state entries (the budget) and at effects, and the state is encoded at each stop.
// What is stored at every stop, the effects with their numbers and promise ids and the outcome
// must stay exactly as they were recorded: a digest of that whole sequence is compared per budget.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <trelvon/vm_codec_msgpack/snapshot.hpp>
#include <trelvon/vm_compiler_for_ast_old/compile.hpp>
#include <trelvon/vm_runtime/runtime.hpp>

#include "ast_builder.hpp"

namespace trelvon::vm_compiler_for_ast_old {
namespace {

using namespace trelvon::vm_ast_old::build;
using trelvon::vm_ast_old::BinaryOpKind;
using vm_value::PromiseValue;
using vm_value::ReadyValue;
namespace core_fx = vm_interpreter_coreset;
namespace ext_fx = vm_interpreter_extcallset;

// def main(n):
//     t = 0
//     i = 0
//     while i < n:
//         t = t + outer(i)
//         i = i + 1
//     return t + depth(3)
// def outer(x):
//     try:
//         y = inner(x)
//     except KeyError:
//         y = 100
//     return y + leaf(x)
// def inner(x):
//     if x == 1:
//         return fetch(n=x)          # an action inside two calls
//     if x == 2:
//         return {}["k"]             # raised here, caught by outer
//     if x == 3:
//         try:
//             {}["k"]
//         except KeyError as e:      # caught in the callee itself
//             return 7
//     return leaf(x) + 1
// def leaf(x):
//     return x + 1
// def depth(k):
//     if k == 0:
//         return 0
//     return 1 + depth(k - 1)
vm_ast_old::Program nested_calls() {
  const auto eq = [](std::int64_t v) { return bin(BinaryOpKind::Eq, var("x"), lit(v)); };
  const auto key_missing = [] { return index(dict(), lit_s("k")); };
  return program(
      fn("main", {"n"},
         block(assign({"t"}, lit(0)), assign({"i"}, lit(0)),
               while_(bin(BinaryOpKind::Lt, var("i"), var("n")),
                      block(assign({"t"}, add(var("t"), call("outer", exprs(var("i"))))),
                            assign({"i"}, add(var("i"), lit(1))))),
               ret(add(var("t"), call("depth", exprs(lit(3))))))),
      fn("outer", {"x"},
         block(try_(block(assign({"y"}, call("inner", exprs(var("x"))))),
                    Handler{{"KeyError"}, {}, block(assign({"y"}, lit(100)))}),
               ret(add(var("y"), call("leaf", exprs(var("x"))))))),
      fn("inner", {"x"},
         block(if_(eq(1), block(ret(action("fetch", kwargs(kw("n", var("x"))))))),
               if_(eq(2), block(ret(key_missing()))),
               if_(eq(3), block(try_(block(expr_stmt(key_missing())),
                                     Handler{{"KeyError"}, "e", block(ret(lit(7)))}))),
               ret(add(call("leaf", exprs(var("x"))), lit(1))))),
      fn("leaf", {"x"}, block(ret(add(var("x"), lit(1))))),
      fn("depth", {"k"},
         block(if_(bin(BinaryOpKind::Eq, var("k"), lit(0)), block(ret(lit(0)))),
               ret(add(lit(1), call("depth", exprs(bin(BinaryOpKind::Sub, var("k"), lit(1)))))))));
}

// FNV-1a, 64 bits.
struct Digest {
  std::uint64_t h = 14695981039346656037ull;
  void add(const std::uint8_t* p, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      h ^= p[k];
      h *= 1099511628211ull;
    }
  }
  void add(const std::string& s) { add(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
};

struct Stops {
  std::uint64_t digest = 0;
  std::size_t stops = 0;
  std::string outcome;
};

// Runs the program to its end, `budget` instructions per call of `run`, encoding the state at
// every stop. An action is answered with its argument doubled.
Stops run_with_budget(const std::shared_ptr<const vm_runtime::Executable>& exe,
                      std::uint64_t budget) {
  Stops out;
  auto rt = vm_runtime::Runtime::with_custom_entrypoint(
      exe, vm_runtime_callspec::CallSpec{FunctionId{0}, {PromiseValue{ReadyValue::from_int(5)}}});
  if (!rt) {
    ADD_FAILURE() << "entry point refused";
    return out;
  }
  const vm_codec_msgpack::MsgPackCodec codec;
  Digest d;
  const auto store = [&] {
    vm_codec_msgpack::Bytes blob;
    EXPECT_TRUE(vm_codec_msgpack::encode_snapshot(codec, blob, rt->state()));
    d.add(blob.data(), blob.size());
    ++out.stops;
  };
  vm_runtime::RunControl control;
  control.max_instructions = budget;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = rt->run(control);
    if (!r) {
      ADD_FAILURE() << vm_runtime::debug(r.error());
      return out;
    }
    if (std::holds_alternative<vm_runtime::Interrupted>(*r)) {
      store();
      continue;
    }
    const auto* emitted = std::get_if<vm_runtime::Runtime::Emitted>(&*r);
    if (emitted == nullptr) {
      ADD_FAILURE() << "the instance went idle";
      return out;
    }
    d.add("#" + std::to_string(emitted->number.value));
    if (const auto* core = std::get_if<core_fx::Effect>(&emitted->effect)) {
      const auto* done = std::get_if<core_fx::Complete>(core);
      out.outcome = done ? done->value.debug() : "unhandled";
      d.add(out.outcome);
      store();
      out.digest = d.h;
      return out;
    }
    const auto* action =
        std::get_if<ext_fx::ActionCallEffect>(&std::get<ext_fx::Effect>(emitted->effect));
    if (action == nullptr || action->args.size() != 1 || !action->args[0].is_int()) {
      ADD_FAILURE() << "unexpected effect";
      return out;
    }
    d.add("p" + std::to_string(action->promise_state_id.value));
    store();
    EXPECT_TRUE(rt->resolve_promise(action->promise_state_id,
                                    ReadyValue::from_int(2 * action->args[0].as_int())));
    store();
  }
  ADD_FAILURE() << "the run does not end";
  return out;
}

TEST(SnapshotStepsTest, EveryStopStoresWhatItAlwaysStored) {
  auto compiled = compile_with_metadata(nested_calls());
  ASSERT_TRUE(compiled) << compiled.error().message();
  auto exe = std::make_shared<const vm_runtime::Executable>(std::move(compiled->executable));

  // t = (2 + 1) + (2 + 2) + (100 + 3) + (7 + 4) + (6 + 5) = 132, and depth(3) = 3.
  const std::string outcome = ReadyValue::from_int(135).debug();
  // Per budget: the number of stops and the digest of everything stored and emitted.
  struct Case {
    std::uint64_t budget;
    std::size_t stops;
    std::uint64_t digest;
  };
  const std::vector<Case> cases = {
      {1, 80, 17790300431374053378ull},  {2, 79, 1915700381814328978ull},
      {3, 58, 4383064715256982121ull},   {4, 47, 1361195438006315703ull},
      {5, 37, 3612725480843723756ull},   {6, 32, 7911643951552809821ull},
      {7, 31, 8170504454980912059ull},   {8, 27, 5995945978765467534ull},
      {9, 24, 4724553691347659114ull},   {10, 22, 17853805270032152007ull},
      {11, 21, 15579418716713925093ull}, {12, 19, 8157560482243548235ull},
      {13, 17, 1895746351421388230ull},  {14, 16, 6673547150321926952ull},
      {15, 16, 15950269538560965652ull}, {16, 15, 4286420877543610352ull},
      {17, 14, 3613123442749284348ull},  {18, 13, 2406911407842960108ull},
      {19, 13, 7929918535069789471ull},  {20, 12, 15987082473815351689ull},
      {21, 12, 8166153922553468930ull},  {22, 12, 14694314517784052244ull},
      {23, 11, 13813151025277438445ull}, {24, 11, 9586407999681306388ull},
      {25, 11, 18306855238237508449ull}, {26, 11, 5938164679150149239ull},
      {27, 9, 7059665719443101875ull},   {28, 9, 10354483053407932669ull},
      {29, 9, 6988657987301273126ull},   {30, 9, 13022117062383485944ull},
      {31, 9, 2633891957755846984ull},   {32, 8, 15841048172470170841ull},
      {33, 8, 1045697886025396082ull},   {34, 8, 12483038822450662945ull},
      {35, 8, 7822651438394570440ull},   {36, 8, 17953996137893445358ull},
      {37, 8, 17899533960614446009ull},  {38, 8, 16057174555493225049ull},
      {39, 8, 3357961616478971413ull},   {40, 8, 16010973208232808753ull},
      {41, 8, 17720287699798657723ull},  {42, 7, 10204511629370841203ull},
      {43, 7, 10204511629370841203ull},  {44, 7, 8071796562190400933ull},
      {45, 7, 1422168558247402868ull},   {46, 7, 6177102543542799530ull},
      {47, 7, 7635597761225774455ull},   {48, 7, 14555524409587281362ull},
      {49, 7, 3081766056301943132ull},   {50, 7, 11610480227895751560ull},
      {51, 7, 2707241569270534054ull},   {52, 7, 5400483117809871395ull},
      {53, 7, 2673273926043415901ull},   {54, 6, 15260200674976359394ull},
      {55, 6, 15260200674976359394ull},  {56, 5, 1198880736193662803ull},
      {57, 5, 14692503526508548976ull},  {58, 5, 14692503526508548976ull},
      {59, 5, 8261182432059669635ull},   {60, 5, 8261182432059669635ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    Stops r = run_with_budget(exe, c.budget);
    EXPECT_EQ(r.outcome, outcome);
    EXPECT_EQ(r.stops, c.stops);
    EXPECT_EQ(r.digest, c.digest);
  }
}

}  // namespace
}  // namespace trelvon::vm_compiler_for_ast_old
