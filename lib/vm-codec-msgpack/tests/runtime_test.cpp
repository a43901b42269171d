#include "first_format_blobs.hpp"

#include <trelvon/msgpack/hex.hpp>
#include <trelvon/vm_codec_msgpack/runtime.hpp>
#include <trelvon/vm_codec_msgpack/snapshot.hpp>

#include <trelvon/vm_runtime_core/run_limits.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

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

// ---- a fan-out whose results come back in any order

namespace fan_out {

namespace pure = vm_instructions_pureset;
namespace core = vm_instructions_coreset;
namespace ext = vm_instructions_extcallset;
using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;
using vm_instructions_fullset::FullSet;

constexpr std::uint64_t calls = 12;
constexpr std::size_t result_bytes = 64 << 10;

RegisterId r(std::uint64_t i) {
  return RegisterId{i};
}
StateId at(std::uint64_t i) {
  return StateId{i};
}
template <typename T>
FullSet pure_(T i) {
  return FullSet{pure::PureSet{std::move(i)}};
}
FullSet load_index(std::uint64_t k) {
  return pure_(pure::LoadConst{
      r(4), vm_compiler_for_ast_old_const_value::ConstValue{static_cast<std::int64_t>(k)}});
}
FullSet call_echo(std::uint64_t resume) {
  return FullSet{ext::ExtCallSet{ext::ActionCall{
      r(3), action_core::ActionRef{"echo", std::nullopt, {"x"}}, {r(0)}, at(resume)}}};
}
// Awaits promise `k` of the list into r3, resuming at `resume`.
void await_promise(std::vector<FullSet>& out, std::uint64_t k, std::uint64_t resume) {
  out.push_back(load_index(k));
  out.push_back(pure_(pure::Index{r(3), r(1), r(4)}));
  out.push_back(FullSet{core::CoreSet{core::Await{r(3), r(3), at(resume)}}});
}

// As the compiler spells out `results = [echo(x=s) for i in range(n)]; return results`: every
// call starts, its promise appended to a list (r1), with the one argument r0; then each promise
// of the list is awaited in call order and its value appended to the results (r2).
std::shared_ptr<const vm_runtime::Executable> executable() {
  std::vector<std::vector<FullSet>> states(2 * calls + 1);
  states[0] = {pure_(pure::MakeList{r(1), {}}), pure_(pure::MakeList{r(2), {}}), call_echo(1)};
  for (std::uint64_t k = 1; k < calls; ++k) {
    states[k] = {pure_(pure::ListAppend{r(1), r(1), r(3)}), call_echo(k + 1)};
  }
  states[calls] = {pure_(pure::ListAppend{r(1), r(1), r(3)})};
  await_promise(states[calls], 0, calls + 1);
  for (std::uint64_t k = 1; k < calls; ++k) {
    states[calls + k] = {pure_(pure::ListAppend{r(2), r(2), r(3)})};
    await_promise(states[calls + k], k, calls + k + 1);
  }
  states[2 * calls] = {pure_(pure::ListAppend{r(2), r(2), r(3)}),
                       FullSet{core::CoreSet{core::Return{r(2)}}}};
  vm_instructions_fullset::Function main{{}, 5};
  for (auto& st : states) main.states.push_back(vm_instructions_fullset::State{std::move(st)});
  return std::make_shared<const vm_runtime::Executable>(vm_runtime::Executable{{std::move(main)}});
}

vm_value::ReadyValue result_of(std::uint64_t call) {
  return vm_value::ReadyValue::from_string(
      std::string(result_bytes, static_cast<char>('a' + call)));
}

}  // namespace fan_out

// One argument given to every call of a fan-out, and each call's result as large as the others:
// whatever the order and the grouping in which the results come back, and however many of them the
// run has awaited when its state is stored, every snapshot holds each result once (the settled
// promise and the list of results share it; the argument is no longer held once every call is
// made), a state read back holds no more than the one stored, and the run ends with the results
// in call order. The orders are
// generated from a fixed seed, besides call order and its reverse.
TEST(DecodeRuntime, AFanOutStoresEachResultOnceWhateverTheOrderOfItsResults) {
  using namespace fan_out;
  const auto shared = executable();
  const vm_value::ReadyValue argument =
      vm_value::ReadyValue::from_string(std::string(result_bytes, 's'));
  // What a snapshot may hold beside the argument and the results settled so far: the frame, the
  // promise table and the forms of values, far below one result.
  constexpr std::size_t overhead = 4096;

  std::mt19937_64 seed(109);
  std::vector<std::vector<std::uint64_t>> orders(40);
  for (auto& order : orders) {
    for (std::uint64_t k = 0; k < calls; ++k) order.push_back(k);
  }
  std::reverse(orders[1].begin(), orders[1].end());
  for (std::size_t k = 2; k < orders.size(); ++k) {
    std::shuffle(orders[k].begin(), orders[k].end(), seed);
  }
  std::map<std::uint64_t, std::size_t> largest_by_settled;
  for (std::size_t n = 0; n < orders.size(); ++n) {
    const auto& order = orders[n];
    SCOPED_TRACE(::testing::Message() << "order " << n);
    auto started = vm_runtime::Runtime::with_custom_entrypoint(
        shared, vm_runtime_callspec::CallSpec{vm_bytecode_core::FunctionId{0},
                                              {vm_value::PromiseValue{argument}}});
    ASSERT_TRUE(started);
    vm_runtime::Runtime rt = std::move(*started);
    std::vector<rc::PromiseStateId> promise_of;
    std::uint64_t settled = 0;
    std::optional<vm_value::ReadyValue> outcome;
    while (!outcome) {
      auto out = rt.run();
      ASSERT_TRUE(out) << vm_runtime::debug(out.error());
      if (const auto* emitted = std::get_if<vm_runtime::Runtime::Emitted>(&*out)) {
        if (const auto* call = std::get_if<vm_interpreter_extcallset::Effect>(&emitted->effect)) {
          promise_of.push_back(
              std::get<vm_interpreter_extcallset::ActionCallEffect>(*call).promise_state_id);
          continue;
        }
        const auto& core = std::get<vm_interpreter_coreset::Effect>(emitted->effect);
        outcome = std::get<vm_interpreter_coreset::Complete>(core).value;
        break;
      }
      ASSERT_EQ(promise_of.size(), calls);
      // Stored as a node stores it once the run is idle, and revived from what was stored.
      rt.release_unreachable();
      msgpack::Bytes blob;
      ASSERT_TRUE(encode_snapshot(codec, blob, rt.state()));
      EXPECT_LE(blob.size(), settled * result_bytes + overhead) << settled << " settled";
      auto& largest = largest_by_settled[settled];
      largest = std::max(largest, blob.size());
      auto back = decode_runtime(codec, blob, shared);
      ASSERT_TRUE(back) << back.error().message();
      ASSERT_EQ(back->state(), rt.state());
      EXPECT_EQ(rc::state_bytes(back->state()), rc::state_bytes(rt.state()));
      rt = std::move(*back);
      // The next one to three results, in this order's turn.
      const std::uint64_t batch = std::min<std::uint64_t>(1 + seed() % 3, calls - settled);
      for (std::uint64_t b = 0; b < batch; ++b, ++settled) {
        const std::uint64_t call = order[settled];
        ASSERT_TRUE(rt.resolve_promise(promise_of[call], result_of(call)));
      }
    }
    ASSERT_TRUE(outcome);
    std::vector<vm_value::PromiseValue> expected;
    for (std::uint64_t k = 0; k < calls; ++k) expected.emplace_back(result_of(k));
    EXPECT_EQ(*outcome, vm_value::ReadyValue::from_list(std::move(expected)));
  }
  // The largest snapshot follows the results settled, not the order they came in.
  for (const auto& [settled, largest] : largest_by_settled) {
    EXPECT_GE(largest + overhead, settled * result_bytes) << settled << " settled";
  }
}

}  // namespace
}  // namespace trelvon::vm_codec_msgpack
