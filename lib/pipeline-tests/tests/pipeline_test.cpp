// The libraries along the path of one workflow run, checked together.
//
// A program is built as the client sends it (a `trelvon.ast.Program`), encoded, decoded by the
// strict decoder, converted and compiled; the executable is stored and read back through the
// codec. The run starts from workflow arguments in their protobuf form and lives only in
// snapshots: after every effect, every settlement batch and every interruption the state is
// stored and revived into a fresh runtime, as after a crash. Every action call goes the node's way:
// its stored request payload, its dispatch with node metadata, a worker's protobuf outcome echoed
// with the metadata, the stored outcome result, and the settlement of the promise the metadata
// names. Reviving from any snapshot and settling the same way must emit the same effects with the
// same numbers.
#include <trelvon/proto/ast.pb.h>
#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/action_effect_reconciler/action_call_request_payload.hpp>
#include <trelvon/action_runtime_convert/to_dispatch.hpp>
#include <trelvon/action_runtime_core/completions_provider.hpp>
#include <trelvon/action_runtime_core/requester.hpp>
#include <trelvon/action_runtime_metadata/metadata.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/proto/decode.hpp>
#include <trelvon/proto/decode_message.hpp>
#include <trelvon/vm_ast_old_proto/convert.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_codec_msgpack/runtime.hpp>
#include <trelvon/vm_codec_msgpack/snapshot.hpp>
#include <trelvon/vm_compiler_for_ast_old/compile.hpp>
#include <trelvon/vm_runtime/runtime.hpp>
#include <trelvon/vm_value_python_convert_proto/action.hpp>
#include <trelvon/vm_value_python_convert_proto/workflow.hpp>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace trelvon::pipeline_tests {
namespace {

namespace pv = trelvon::python_value;
namespace core_fx = vm_interpreter_coreset;
namespace ext_fx = vm_interpreter_extcallset;
using action_effect_reconciler::ActionCallRequestPayload;
using action_runtime_core::ActionCallOutcome;
using action_runtime_core::ActionCallRequest;
using action_runtime_core::ActionCallResult;
using action_runtime_metadata::ActionCallCorrelation;
using action_runtime_metadata::WithVmId;
using vm_codec_msgpack::Bytes;
using vm_codec_msgpack::MsgPackCodec;
using vm_runtime::Executable;
using vm_runtime::Runtime;
using vm_value::ReadyValue;

using NodeMetadata = WithVmId<ids::InstanceId, ActionCallCorrelation>;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  // The span borrows the string's bytes, so the string has to outlive every reader of the span.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ------------------------------------------------------------------ programs as clients send them

ast::Expr lit(std::int64_t v) {
  ast::Expr e;
  e.mutable_literal()->set_int_value(v);
  return e;
}
ast::Expr lit_s(std::string v) {
  ast::Expr e;
  e.mutable_literal()->set_string_value(std::move(v));
  return e;
}
ast::Expr lit_f(double v) {
  ast::Expr e;
  e.mutable_literal()->set_float_value(v);
  return e;
}
ast::Expr lit_b(bool v) {
  ast::Expr e;
  e.mutable_literal()->set_bool_value(v);
  return e;
}
ast::Expr none() {
  ast::Expr e;
  e.mutable_literal()->set_is_none(true);
  return e;
}
ast::Expr var(std::string name) {
  ast::Expr e;
  e.mutable_variable()->set_name(std::move(name));
  return e;
}
ast::Expr bin(ast::BinaryOperator op, ast::Expr l, ast::Expr r) {
  ast::Expr e;
  auto* b = e.mutable_binary_op();
  *b->mutable_left() = std::move(l);
  b->set_op(op);
  *b->mutable_right() = std::move(r);
  return e;
}
ast::Expr list(std::vector<ast::Expr> elements) {
  ast::Expr e;
  e.mutable_list_expr();  // set even when empty
  for (auto& el : elements) *e.mutable_list_expr()->add_elements() = std::move(el);
  return e;
}
ast::Expr dict(std::vector<std::pair<std::string, ast::Expr>> entries) {
  ast::Expr e;
  // Needs at least one entry, because dict_expr is first set inside the loop. The entries keep the
  // order of the vector, and that order stays visible later in the described effects.
  for (auto& [k, v] : entries) {
    auto* entry = e.mutable_dict_expr()->add_entries();
    *entry->mutable_key() = lit_s(k);
    *entry->mutable_value() = std::move(v);
  }
  return e;
}
ast::Expr fn_call(std::string name, std::vector<std::pair<std::string, ast::Expr>> kwargs) {
  ast::Expr e;
  auto* c = e.mutable_function_call();
  c->set_name(std::move(name));
  for (auto& [k, v] : kwargs) {
    auto* kw = c->add_kwargs();
    kw->set_name(k);
    *kw->mutable_value() = std::move(v);
  }
  return e;
}
ast::ActionCall action(std::string name, std::vector<std::pair<std::string, ast::Expr>> kwargs,
                       std::vector<ast::PolicyBracket> policies = {}) {
  // There is no parameter for a module: a case that needs one calls set_module_name on the result,
  // as the "net" fetch does. Without it the effect is described by the bare action name.
  ast::ActionCall call;
  call.set_action_name(std::move(name));
  for (auto& [k, v] : kwargs) {
    auto* kw = call.add_kwargs();
    kw->set_name(k);
    *kw->mutable_value() = std::move(v);
  }
  for (auto& p : policies) *call.add_policies() = std::move(p);
  return call;
}
ast::Expr call_expr(ast::ActionCall call) {
  ast::Expr e;
  *e.mutable_action_call() = std::move(call);
  return e;
}
ast::Expr spread(ast::Expr collection, std::string loop_var, ast::ActionCall call) {
  ast::Expr e;
  // The expression form yields the list of results and wraps its call in an Expr. spread_stmt
  // below fills a different message, which holds the ActionCall directly, so both forms need cases
  // of their own.
  auto* s = e.mutable_spread_expr();
  *s->mutable_collection() = std::move(collection);
  s->set_loop_var(std::move(loop_var));
  *s->mutable_call()->mutable_action_call() = std::move(call);
  return e;
}
ast::Expr parallel(std::vector<ast::ActionCall> calls) {
  ast::Expr e;
  // Takes action calls only. The case that mixes a function call into a parallel expression builds
  // its message by hand.
  for (auto& c : calls)
    *e.mutable_parallel_expr()->add_calls()->mutable_action_call() = std::move(c);
  return e;
}
// max_retries counts the calls after the first one. retry(2, {"ConnectionError"}, 1) therefore
// allows three attempts, with a one-second sleep before the second and before the third. With a
// backoff of 0, as in the policy that runs out, no sleep effect is emitted between the attempts.
ast::PolicyBracket retry(std::uint32_t max_retries, std::vector<std::string> types,
                         std::uint64_t backoff_seconds) {
  ast::PolicyBracket p;
  auto* r = p.mutable_retry_policy();
  for (auto& t : types) r->add_exception_types(t);
  r->set_max_retries(max_retries);
  r->mutable_backoff()->set_seconds(backoff_seconds);
  return p;
}
// A timeout shows up in a run as a second effect next to the call, an unskippable sleep with a
// promise of its own. Whichever of the two is settled first decides the result, so the cases steer
// it through the settlement order.
ast::PolicyBracket timeout(std::uint64_t seconds) {
  ast::PolicyBracket p;
  p.mutable_timeout_policy()->mutable_timeout()->set_seconds(seconds);
  return p;
}
ast::Block block(std::vector<ast::Statement> statements) {
  ast::Block b;
  for (auto& s : statements) *b.add_statements() = std::move(s);
  return b;
}
ast::Statement assign(std::vector<std::string> targets, ast::Expr value) {
  ast::Statement s;
  // Several targets unpack the value by position: with {"p", "q"} and a parallel expression, p
  // takes the result of the first call and q that of the second.
  for (auto& t : targets) s.mutable_assignment()->add_targets(t);
  *s.mutable_assignment()->mutable_value() = std::move(value);
  return s;
}
ast::Statement call_stmt(ast::ActionCall call) {
  ast::Statement s;
  *s.mutable_action_call() = std::move(call);
  return s;
}
ast::Statement spread_stmt(ast::Expr collection, std::string loop_var, ast::ActionCall call) {
  ast::Statement s;
  auto* sp = s.mutable_spread_action();
  *sp->mutable_collection() = std::move(collection);
  sp->set_loop_var(std::move(loop_var));
  *sp->mutable_action() = std::move(call);
  return s;
}
ast::Statement parallel_stmt(std::vector<ast::ActionCall> calls) {
  ast::Statement s;
  for (auto& c : calls) {
    *s.mutable_parallel_block()->add_calls()->mutable_action_call() = std::move(c);
  }
  return s;
}
ast::Statement sleep_stmt(ast::Expr seconds) {
  ast::Statement s;
  *s.mutable_sleep_stmt()->mutable_duration() = std::move(seconds);
  return s;
}
ast::Statement while_loop(ast::Expr condition, ast::Block body) {
  ast::Statement s;
  *s.mutable_while_loop()->mutable_condition() = std::move(condition);
  *s.mutable_while_loop()->mutable_block_body() = std::move(body);
  return s;
}
ast::Statement ret(ast::Expr value) {
  ast::Statement s;
  *s.mutable_return_stmt()->mutable_value() = std::move(value);
  return s;
}
ast::Statement for_loop(std::string loop_var, ast::Expr iterable, ast::Block body) {
  ast::Statement s;
  auto* f = s.mutable_for_loop();
  // One loop variable only. A loop that unpacks its items, as over enumerate, is built by hand in
  // cases().
  f->add_loop_vars(std::move(loop_var));
  *f->mutable_iterable() = std::move(iterable);
  *f->mutable_block_body() = std::move(body);
  return s;
}
ast::Statement try_except(ast::Block body, std::vector<std::string> types, ast::Block handler,
                          std::optional<std::string> bound = std::nullopt) {
  ast::Statement s;
  auto* t = s.mutable_try_except();
  *t->mutable_try_block() = std::move(body);
  // All types go into a single handler, so any of them leads to the same block.
  auto* h = t->add_handlers();
  for (auto& type : types) h->add_exception_types(type);
  // Without a bound name the field stays unset, and the handler cannot refer to the exception.
  if (bound) h->set_exception_var(*bound);
  *h->mutable_block_body() = std::move(handler);
  return s;
}
ast::FunctionDef fn(std::string name, std::vector<std::string> inputs, ast::Block body) {
  ast::FunctionDef f;
  f.set_name(std::move(name));
  f.mutable_io();  // present even without inputs, as clients send it
  for (auto& i : inputs) f.mutable_io()->add_inputs(i);
  *f.mutable_body() = std::move(body);
  return f;
}
// The body becomes the function "main", which Pipeline::compile looks up by that name as the entry
// point. Further functions follow it and are reached through fn_call.
ast::Program program(std::vector<std::string> inputs, ast::Block body,
                     std::vector<ast::FunctionDef> more = {}) {
  ast::Program p;
  *p.add_functions() = fn("main", std::move(inputs), std::move(body));
  for (auto& f : more) *p.add_functions() = std::move(f);
  return p;
}

constexpr auto Add = ast::BINARY_OPERATOR_ADD;
constexpr auto Sub = ast::BINARY_OPERATOR_SUB;
constexpr auto Mul = ast::BINARY_OPERATOR_MUL;
constexpr auto Lt = ast::BINARY_OPERATOR_LT;

// ------------------------------------------------------------------ values as workers see them

pv::Value pint(std::int64_t v) {
  pv::Value out;
  out.mutable_primitive_value()->set_int_value(v);
  return out;
}
pv::Value pstr(std::string v) {
  pv::Value out;
  out.mutable_primitive_value()->set_string_value(std::move(v));
  return out;
}
pv::Value pnone() {
  pv::Value out;
  // None is an explicit null inside the primitive, which is different from a Value with nothing
  // set in it.
  out.mutable_primitive_value()->set_null_value(pv::NULL_VALUE);
  return out;
}
pv::Value pfloat(double v) {
  pv::Value out;
  out.mutable_primitive_value()->set_double_value(v);
  return out;
}
pv::Value pbool(bool v) {
  pv::Value out;
  out.mutable_primitive_value()->set_bool_value(v);
  return out;
}
pv::Value pdict(std::vector<std::pair<std::string, pv::Value>> entries) {
  pv::Value out;
  out.mutable_dict_value();  // set even when empty
  for (auto& [k, v] : entries) {
    auto* e = out.mutable_dict_value()->add_entries();
    e->set_key(k);
    *e->mutable_value() = std::move(v);
  }
  return out;
}
pv::Value pexception(std::string type, pv::Value details) {
  pv::Value out;
  out.mutable_exception_value()->set_type_id(std::move(type));
  *out.mutable_exception_value()->mutable_details() = std::move(details);
  return out;
}
pv::Value plist(std::vector<pv::Value> items) {
  pv::Value out;
  out.mutable_list_value();  // set even when empty
  for (auto& i : items) *out.mutable_list_value()->add_items() = std::move(i);
  return out;
}
// Arguments are matched to the inputs of main by name. One that is left out reaches the program as
// None, which the case with the input `missing` relies on.
pv::WorkflowArguments arguments(std::vector<std::pair<std::string, pv::Value>> args) {
  pv::WorkflowArguments out;
  for (auto& [k, v] : args) {
    auto* a = out.add_arguments();
    a->set_key(k);
    *a->mutable_value() = std::move(v);
  }
  return out;
}
pv::WorkflowOutcome returned(pv::Value v) {
  pv::WorkflowOutcome out;
  *out.mutable_value() = std::move(v);
  return out;
}
pv::WorkflowOutcome unhandled(std::string type, pv::Value details) {
  pv::WorkflowOutcome out;
  out.mutable_exception()->set_type_id(std::move(type));
  *out.mutable_exception()->mutable_details() = std::move(details);
  return out;
}

// One attempt of an action as a worker runs it.
struct Attempt {
  std::string action;
  std::string module;
  std::map<std::string, pv::Value> args;
  int number = 1;  // 1 for the first call of this action in the run, then 2, ...
};
using Worker = std::function<pv::ActionOutcome(const Attempt&)>;

pv::ActionOutcome gives(pv::Value v) {
  pv::ActionOutcome out;
  *out.mutable_value() = std::move(v);
  return out;
}
// The details are a plain string value. When a program hands the caught exception back, the
// expected value is therefore pexception(type, pstr(text)).
pv::ActionOutcome raises(std::string type, std::string text) {
  pv::ActionOutcome out;
  out.mutable_exception()->set_type_id(std::move(type));
  *out.mutable_exception()->mutable_details() = pstr(std::move(text));
  return out;
}
std::int64_t int_arg(const Attempt& a, const std::string& name) {
  const auto it = a.args.find(name);
  if (it == a.args.end()) {
    ADD_FAILURE() << a.action << " has no argument " << name;
    // The failure is recorded but not fatal, so the worker still has an outcome to give and the
    // run goes on. An argument that is present but not an integer reads as 0 too, protobuf's
    // default for a field that is not set.
    return 0;
  }
  return it->second.primitive_value().int_value();
}

// ------------------------------------------------------------------ the run

// A call whose outcome is in (or a sleep that is due) and not yet settled.
struct Pending {
  // Used to report the entry in Trace::unsettled when the run ends before its turn comes.
  std::uint64_t effect_number = 0;
  std::uint64_t promise = 0;  // for action calls: as the echoed metadata names it
  // settle() tells a sleep from an action call by this emptiness alone, so a call must not be
  // queued before its result is encoded.
  Bytes result;               // the stored ActionCallResult; empty for a sleep
};

// A stored state: the snapshot blob and what was still owed to it.
struct Snapshot {
  Bytes blob;
  // The results travel with the snapshot, so a replay that starts here settles them without asking
  // for these calls again.
  std::vector<Pending> pending;
  // Tells a replay where to cut the first run's list of effects. For a snapshot stored right after
  // effect #0 it is 1, and the replay is expected to emit the list from #1 on.
  std::size_t effects_before = 0;  // effects emitted before it was taken
};

// What one pass through drive() produced. The first run's trace is the reference that each
// replay's trace is compared with.
struct Trace {
  std::vector<std::string> effects;  // "#<number> <effect>" in emitted order
  std::vector<Snapshot> snapshots;
  // Set when the run reaches its final effect; it stays empty if drive() stopped on a failure.
  std::optional<pv::WorkflowOutcome> outcome;
  std::vector<std::uint64_t> unsettled;  // effect numbers still owed when the run ended
};

// Turns an action-call effect into its stored outcome result: the worker's path in the first
// run, the recorded results in replays.
using CallAction = std::function<std::optional<Pending>(const ext_fx::ActionCallEffect&,
                                                        vm_runtime_effect::EffectNumber)>;

const MsgPackCodec codec{};

// One effect in a line, with its number and the promise it settles:
//   #1 net.fetch(url=String("abcd"), n=Int(2)) -> p1
//   #3 sleep NonZeroDuration(1s) -> p4         (a timer: "unskippable sleep ...")
//   #5 complete                                (the value is compared as the run's outcome)
//   #5 unhandled ValueError
std::string describe(const Runtime::Emitted& e) {
  std::string text = "#" + std::to_string(e.number.value) + " ";
  // The core effects end the run, by completion or by an exception. The external ones, sleeps and
  // action calls, each name a promise that has to be settled later.
  if (const auto* c = std::get_if<core_fx::Effect>(&e.effect)) {
    if (const auto* u = std::get_if<core_fx::UnhandledException>(c)) {
      return text + "unhandled " + u->exception.type_id;
    }
    return text + "complete";
  }
  const auto& ext = std::get<ext_fx::Effect>(e.effect);
  if (const auto* sleep = std::get_if<ext_fx::SleepEffect>(&ext)) {
    return text + (sleep->skip_allowed ? "" : "unskippable ") + "sleep " + sleep->duration.debug() +
           " -> p" + std::to_string(sleep->promise_state_id.value);
  }
  const auto& call = std::get<ext_fx::ActionCallEffect>(ext);
  const auto& ref = call.action_ref;
  if (ref.module_name) text += *ref.module_name + ".";
  text += ref.action_name + "(";
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (i) text += ", ";
    // Names and values are two lists matched by position. A value without a name is written as "?"
    // rather than read past the end of the names.
    text += (i < ref.call_args.size() ? ref.call_args[i] : "?") + "=" + call.args[i].debug();
  }
  return text + ") -> p" + std::to_string(call.promise_state_id.value);
}

std::optional<Runtime> revive(const Bytes& blob, const std::shared_ptr<const Executable>& exe) {
  auto rt = vm_codec_msgpack::decode_runtime(codec, blob, exe);
  if (!rt) {
    // ASSERT macros need a function that returns void, so the failure is recorded here and the
    // empty result lets the caller's ASSERT_TRUE stop the run.
    ADD_FAILURE() << "snapshot does not revive: " << rt.error().message();
    return std::nullopt;
  }
  return std::move(*rt);
}

void settle(Runtime& rt, const Pending& p) {
  const vm_runtime::PromiseStateId id{p.promise};
  // A sleep has no outcome to decode: its promise is resolved with None.
  if (p.result.empty()) {
    ASSERT_TRUE(rt.resolve_promise(id, ReadyValue::none()));
    return;
  }
  auto stored = codec.decode<ActionCallResult<ReadyValue>>(p.result);
  ASSERT_TRUE(stored) << stored.error().message();
  // The stored result can also say that the call was lost. The worker here answers every call, so
  // any other alternative means that storage changed the result.
  const auto* outcome = std::get_if<ActionCallOutcome<ReadyValue>>(&stored->result);
  ASSERT_NE(outcome, nullptr) << "a worker's outcome was stored as a loss";
  if (const auto* value = std::get_if<ReadyValue>(&outcome->outcome)) {
    ASSERT_TRUE(rt.resolve_promise(id, *value)) << "promise " << p.promise;
  } else {
    // The second alternative is the exception the worker raised. Rejecting the promise lets the
    // program's handlers and retry policies see it, while a value resolves it.
    ASSERT_TRUE(rt.reject_promise(id, std::get<1>(outcome->outcome))) << "promise " << p.promise;
  }
}

// How settlements are applied when the runtime is idle: up to `batch` of the pending ones,
// newest or oldest first.
struct Settling {
  // More than one settlement per idle stop means that the runtime gets several results before it
  // runs again and before the state is stored.
  std::size_t batch = 1;
  bool oldest_first = false;
};

// Runs from `from` to the end of the workflow. When the runtime is idle, a batch of pending
// settlements is applied.
void drive(const std::shared_ptr<const Executable>& exe, const Snapshot& from, Settling settling,
           const CallAction& call_action, Trace& out) {
  // Even the very first state goes through revive(), so the run never uses a runtime that was not
  // read back from a blob.
  auto rt = revive(from.blob, exe);
  ASSERT_TRUE(rt);
  // A copy, because the snapshot stays as it is for the caller while this list grows and shrinks
  // during the run.
  std::vector<Pending> pending = from.pending;
  // The state is stored after every effect and every settlement batch, and the run goes on in
  // a runtime revived from what was stored.
  const auto store_and_revive = [&] {
    // Takes the state together with the pending list and the effect count of the same moment.
    // Callers update both before they call this: a call that was emitted but not yet queued would
    // be missing from the snapshot, and a replay from it would end up idle with nothing to settle.
    Snapshot snap;
    ASSERT_TRUE(vm_codec_msgpack::encode_snapshot(codec, snap.blob, rt->state()));
    snap.pending = pending;
    snap.effects_before = out.effects.size();
    // Replaces the running runtime. Anything the blob does not carry is gone from here on and
    // shows as a changed effect, a refused settlement or a different outcome.
    rt = revive(snap.blob, exe);
    ASSERT_TRUE(rt);
    out.snapshots.push_back(std::move(snap));
  };
  // A small instruction budget interrupts the run now and then, as a node's cancellation check
  // would; the interrupted state is stored and revived like any other.
  const vm_runtime::RunControl control{[] { return false; }, 4096, 7};
  // One step is one return from run(): an interruption, an effect or an idle stop. The bound turns
  // a program that never ends into a failure instead of a hanging test.
  for (int steps = 0; steps < 2000; ++steps) {
    auto r = rt->run(control);
    ASSERT_TRUE(r) << vm_runtime::debug(r.error());
    // An interruption emits nothing and settles nothing, so the stored snapshot differs from the
    // one before it only in how far the program has got.
    if (std::holds_alternative<vm_runtime::Interrupted>(*r)) {
      store_and_revive();
      // An ASSERT inside the lambda leaves only the lambda, so drive() has to look for the failure
      // itself. The same holds after settle().
      if (::testing::Test::HasFatalFailure()) return;
      continue;
    }
    if (const auto* e = std::get_if<Runtime::Emitted>(&*r)) {
      // Recorded before the state is stored, so the snapshot that follows counts this effect as
      // already emitted and a replay from it does not expect the effect again.
      out.effects.push_back(describe(*e));
      if (const auto* c = std::get_if<core_fx::Effect>(&e->effect)) {
        const vm_value_python_convert_proto::WorkflowOutcomeConverter outcomes;
        auto converted = std::visit(
            [&](const auto& end) {
              // Complete carries a value and the other alternative an exception. Both conversions
              // return the same type, as std::visit requires, and give the protobuf outcome that
              // the case states.
              if constexpr (std::is_same_v<std::decay_t<decltype(end)>, core_fx::Complete>) {
                return outcomes.try_convert(end.value);
              } else {
                return outcomes.try_convert(end.exception);
              }
            },
            *c);
        ASSERT_TRUE(converted) << converted.error().message();
        out.outcome = std::move(*converted);
        // Whatever is still pending (a timeout's timer, or the call that lost to it) is
        // dropped with the run.
        for (const auto& p : pending) out.unsettled.push_back(p.effect_number);
        // The run ends without a last snapshot: the final effect owes nothing, and no stored state
        // follows it.
        return;
      }
      const auto& ext = std::get<ext_fx::Effect>(e->effect);
      if (const auto* a = std::get_if<ext_fx::ActionCallEffect>(&ext)) {
        // The outcome is worked out at once but kept from the runtime. It waits in the pending
        // list until the runtime is idle and its turn comes, so calls can be settled in an order
        // other than the one they were made in.
        auto p = call_action(*a, e->number);
        ASSERT_TRUE(p);
        pending.push_back(std::move(*p));
      } else {
        const auto& sleep = std::get<ext_fx::SleepEffect>(ext);
        // No time passes in the test. A sleep counts as due as soon as it is emitted, and only its
        // place in the settlement order decides when it fires, whatever its duration.
        pending.push_back(Pending{e->number.value, sleep.promise_state_id.value, {}});
      }
      store_and_revive();
      if (::testing::Test::HasFatalFailure()) return;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<vm_runtime::Idle>(*r));
    // Idle means that the program waits for a promise. If nothing is owed, no later step could
    // wake it up.
    ASSERT_FALSE(pending.empty()) << "idle with nothing to settle";
    // With a batch of 2, newest first, and #0, #1 and #2 pending, this settles #2 and then #1. #0
    // waits for the next idle stop. A batch larger than the list takes what there is.
    for (std::size_t i = 0; i < settling.batch && !pending.empty(); ++i) {
      const auto next = settling.oldest_first ? pending.begin() : std::prev(pending.end());
      settle(*rt, *next);
      if (::testing::Test::HasFatalFailure()) return;
      // Erased after settling, because `next` points at the element that settle() reads.
      pending.erase(next);
    }
    // Stored once for the whole batch, so no snapshot exists with half a batch applied, and a
    // replay meets the same batches as the first run.
    store_and_revive();
    if (::testing::Test::HasFatalFailure()) return;
  }
  FAIL() << "the run did not end";
}

// The cases fill this struct by position. A new field therefore belongs at the end and needs a
// default, as oldest_first and unsettled have; anywhere else it would shift the values of the
// existing cases.
struct Case {
  std::string name;
  ast::Program program;
  pv::WorkflowArguments args;
  Worker worker;
  // How many settlements each idle stop applies. It is used by the first run and by all replays,
  // as their snapshots would not line up otherwise.
  std::size_t batch = 1;
  // Compared with what the worker received, so a retried action appears once for every attempt.
  std::vector<std::string> calls;  // action names in the order they are dispatched
  // The first run's effects, as `describe` writes them, in emitted order.
  std::vector<std::string> effects;
  pv::WorkflowOutcome expected;
  bool oldest_first = false;  // settlement order; newest first unless set
  // Effect numbers whose call or timer is still owed when the run ends.
  std::vector<std::uint64_t> unsettled = {};
};

// Carries one case through its stages, which have to be called in the order compile, start, run,
// replay, because each uses what the one before left in the members. The stages report through
// gtest assertions, so the caller has to check for a fatal failure before it goes on to the next.
class Pipeline {
 public:
  explicit Pipeline(const Case& c) : case_(c) {}

  // Registration: encode, strict decode, convert, compile; store and read the executable.
  void compile() {
    // Goes through bytes instead of handing over the message, so that the decoder sees what a
    // client would send.
    const std::string ir = case_.program.SerializeAsString();
    auto decoded = proto::decode<ast::Program>(ir);
    ASSERT_TRUE(decoded) << decoded.error().message();
    auto converted = vm_ast_old_proto::convert(std::move(*decoded));
    ASSERT_TRUE(converted) << converted.error().message();
    auto compiled = vm_compiler_for_ast_old::compile_with_metadata(*converted);
    ASSERT_TRUE(compiled) << compiled.error().message();

    Bytes stored;
    ASSERT_TRUE(codec.encode(stored, compiled->executable));
    auto back = codec.decode<Executable>(stored);
    ASSERT_TRUE(back) << back.error().message();
    // Equality alone would miss anything operator== does not look at, so the copy is encoded once
    // more below and the bytes are compared as well.
    EXPECT_TRUE(*back == compiled->executable) << "the executable changed in storage";
    Bytes again;
    ASSERT_TRUE(codec.encode(again, *back));
    EXPECT_EQ(again, stored);
    // The copy read back from storage is the one that runs, not the compiler's own. A loss in the
    // codec would then also show in how the program behaves.
    exe_ = std::make_shared<const Executable>(std::move(*back));

    const auto entry = compiled->metadata.function_id("main");
    ASSERT_TRUE(entry);
    entry_ = *entry;
    ASSERT_FALSE(compiled->metadata.inputs.empty());
    // The inputs are listed per function and indexed by function id. Those of main are kept for
    // start(), which needs them to convert the arguments.
    inputs_ = compiled->metadata.inputs[entry_.value];
  }

  // The first state of the instance, as stored when the run is created.
  void start() {
    // The arguments are converted from their serialized form and checked against the inputs of
    // main.
    const std::string args = case_.args.SerializeAsString();
    auto values =
        vm_value_python_convert_proto::WorkflowArgumentsConverter{}.try_convert(args, inputs_);
    ASSERT_TRUE(values) << values.error().message();
    auto rt = Runtime::with_custom_entrypoint(
        exe_, vm_runtime_callspec::CallSpec{entry_, std::move(*values)});
    ASSERT_TRUE(rt) << vm_runtime::message(rt.error());
    // The runtime is dropped after this and only its blob is kept. Nothing has been emitted or is
    // owed yet, so the other members of first_ keep their defaults.
    ASSERT_TRUE(vm_codec_msgpack::encode_snapshot(codec, first_.blob, rt->state()));
  }

  // The first run, through the worker.
  void run() {
    const CallAction through_worker = [this](const ext_fx::ActionCallEffect& a,
                                             vm_runtime_effect::EffectNumber n) {
      return dispatch(a, n);
    };
    // Fills trace_, and through dispatch() also results_ and request_rows_. Everything replay()
    // compares with comes from this one call.
    drive(exe_, first_, settling(), through_worker, trace_);
  }

  // Every stored state, revived and settled with the recorded outcomes, emits the rest of the
  // run again with the same numbers and ends the same way.
  void replay() const {
    const CallAction recorded = [this](
                                    const ext_fx::ActionCallEffect& a,
                                    vm_runtime_effect::EffectNumber n) -> std::optional<Pending> {
      // Looked up by effect number, not by action name, because one action may be called several
      // times. A replay that numbers its effects differently finds no entry or the wrong one.
      const auto it = results_.find(n.value);
      if (it == results_.end()) {
        ADD_FAILURE() << "replay emitted an action call the run never made: #" << n.value;
        return std::nullopt;
      }
      // The recorded outcome settles the promise the first run named, so the replay has to give
      // the call the same promise.
      EXPECT_EQ(a.promise_state_id.value, it->second.promise) << "#" << n.value;
      // A revived node matches the call again against the request row stored for its number.
      auto row = codec.decode<ActionCallRequestPayload<ReadyValue>>(request_rows_.at(n.value));
      EXPECT_TRUE(row && *row == (ActionCallRequestPayload<ReadyValue>{a.action_ref, a.args}))
          << "#" << n.value;
      // The worker is not asked again. Its attempt counter stays untouched and the flaky actions
      // give the outcomes they gave the first time.
      return it->second;
    };
    // Index 0 is the state before the run, and index i is trace_.snapshots[i - 1]. The comparisons
    // below depend on this shift by one.
    std::vector<const Snapshot*> from{&first_};
    for (const auto& s : trace_.snapshots) from.push_back(&s);
    for (std::size_t i = 0; i < from.size(); ++i) {
      SCOPED_TRACE("replay from snapshot " + std::to_string(i));
      Trace again;
      drive(exe_, *from[i], settling(), recorded, again);
      if (::testing::Test::HasFatalFailure()) return;
      // The part of the first run that follows the snapshot. For the two-action case, a snapshot
      // taken after #0 leaves #1 and #2.
      const std::vector<std::string> rest(
          trace_.effects.begin() + static_cast<std::ptrdiff_t>(from[i]->effects_before),
          trace_.effects.end());
      EXPECT_EQ(again.effects, rest);
      ASSERT_TRUE(again.outcome);
      EXPECT_TRUE(
          google::protobuf::util::MessageDifferencer::Equals(*again.outcome, *trace_.outcome));
      // The same settlements give the same stored states.
      ASSERT_EQ(again.snapshots.size() + i, trace_.snapshots.size());
      for (std::size_t k = 0; k < again.snapshots.size(); ++k) {
        // Only the blobs are compared. effects_before counts from the start of each pass and so
        // differs in a replay that begins later.
        EXPECT_EQ(again.snapshots[k].blob, trace_.snapshots[k + i].blob) << "snapshot " << k + i;
      }
    }
  }

  const Trace& trace() const { return trace_; }
  Settling settling() const { return Settling{case_.batch, case_.oldest_first}; }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  // One action call the node's way, from the effect to the stored outcome result.
  std::optional<Pending> dispatch(const ext_fx::ActionCallEffect& a,
                                  vm_runtime_effect::EffectNumber n) {
    // The request row, written before the dispatch and read back on revival.
    const ActionCallRequestPayload<ReadyValue> payload{a.action_ref, a.args};
    Bytes request_row;
    if (auto ok = codec.encode(request_row, payload); !ok) {
      // The function returns a value and cannot use ASSERT. The empty result makes the ASSERT_TRUE
      // in drive() end the run instead.
      ADD_FAILURE() << "request payload refused: " << ok.error().message();
      return std::nullopt;
    }
    auto row = codec.decode<ActionCallRequestPayload<ReadyValue>>(request_row);
    if (!row) {
      ADD_FAILURE() << "request payload unreadable: " << row.error().message();
      return std::nullopt;
    }
    EXPECT_TRUE(*row == payload) << "the request payload changed in storage";

    // The dispatch, with the node's metadata.
    const NodeMetadata metadata{instance_,
                                ActionCallCorrelation{n.value, a.promise_state_id.value}};
    // Built from the row read back, not from the effect, so the dispatch proves that the stored
    // row holds all that is needed to send the call.
    const ActionCallRequest<ReadyValue, NodeMetadata> request{row->action_ref, row->arguments,
                                                              metadata};
    auto sent = action_runtime_convert::to_dispatch::Converter{}.try_convert(request);
    if (!sent) {
      ADD_FAILURE() << "no dispatch: " << sent.error().message();
      return std::nullopt;
    }
    const std::string wire = sent->SerializeAsString();

    // The worker: reads the dispatch, runs the action, echoes the metadata.
    messages::ActionDispatch received;
    if (auto ok = proto::decode_into(wire, received); !ok) {
      ADD_FAILURE() << ok.error().message();
      return std::nullopt;
    }
    pv::ActionArguments args;
    // The arguments field holds a serialized message of its own, so it takes a second decoding
    // after that of the dispatch.
    if (auto ok = proto::decode_into(received.arguments(), args); !ok) {
      ADD_FAILURE() << ok.error().message();
      return std::nullopt;
    }
    // The number is a placeholder until the counter below has been raised.
    Attempt attempt{received.action_name(), received.module_name(), {}, 0};
    for (const auto& arg : args.arguments()) attempt.args[arg.key()] = arg.value();
    // A new name starts from 0 in the map, so its first attempt is number 1. The count is per
    // action name over the whole run: retries and separate calls of one action raise the same
    // counter.
    attempt.number = ++attempts_[attempt.action];
    calls_.push_back(attempt.action);
    messages::ActionResult result;
    // The worker does not look into the metadata; it sends the same bytes back.
    result.set_metadata(received.metadata());
    result.set_payload(case_.worker(attempt).SerializeAsString());
    const std::string result_wire = result.SerializeAsString();

    // The node: the echoed metadata names the call; the outcome is stored, then settled.
    auto got = proto::decode<messages::ActionResult>(result_wire);
    if (!got) {
      ADD_FAILURE() << got.error().message();
      return std::nullopt;
    }
    action_runtime_metadata::ByteCursor cursor{bytes_of(got->metadata())};
    // The metadata is the only link from the result to the call, since the result itself names
    // neither effect nor promise.
    auto echoed = NodeMetadata::decode(cursor);
    if (!echoed) {
      ADD_FAILURE() << "metadata: " << echoed.error().message();
      return std::nullopt;
    }
    EXPECT_TRUE(*echoed == metadata);
    // Leftover bytes would mean that the encoder wrote more than the decoder understands, which
    // the comparison of the decoded fields alone would not show.
    EXPECT_EQ(cursor.remaining(), 0u);
    auto outcome =
        vm_value_python_convert_proto::ActionOutcomeConverter{}.try_convert(got->payload());
    if (!outcome) {
      ADD_FAILURE() << "outcome: " << outcome.error().message();
      return std::nullopt;
    }
    const ActionCallResult<ReadyValue> stored{std::move(*outcome)};
    // Filled from the echoed metadata rather than from the effect, so a mistake in the echo
    // reaches the settlement. The result is encoded into it on the next line.
    Pending p{echoed->metadata.effect_number, echoed->metadata.promise_state_id, {}};
    if (auto ok = codec.encode(p.result, stored); !ok) {
      ADD_FAILURE() << "outcome result refused: " << ok.error().message();
      return std::nullopt;
    }
    // Both maps are written only after every step has succeeded. A number found in results_
    // therefore has its request row as well, and replay() reads it with at().
    results_[n.value] = p;
    request_rows_[n.value] = std::move(request_row);
    return p;
  }

  // A reference, so the case has to outlive the pipeline. The test passes gtest's parameter, which
  // does.
  const Case& case_;
  // Has to stay a well-formed UUID, because the parsed result is used without a check.
  ids::InstanceId instance_ = *ids::InstanceId::from_str("0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3");
  std::shared_ptr<const Executable> exe_;
  vm_bytecode_core::FunctionId entry_{};
  std::vector<std::string> inputs_;
  Snapshot first_;
  Trace trace_;
  std::map<std::string, int> attempts_;
  std::vector<std::string> calls_;
  std::map<std::uint64_t, Pending> results_;     // by effect number
  std::map<std::uint64_t, Bytes> request_rows_;  // by effect number
};

// Effects are numbered from #0 without gaps, but the promise numbers in the expected lines can
// skip. A retry policy, a timeout or a call of a workflow function takes a number too, which is
// why the first action in those cases settles p1 and not p0.
std::vector<Case> cases() {
  std::vector<Case> out;
  // For programs that call no action. The None it returns merely satisfies the signature after the
  // failure has been recorded.
  const Worker no_actions = [](const Attempt& a) {
    ADD_FAILURE() << "unexpected action " << a.action;
    return gives(pnone());
  };

  // x = 3 + 4 * 2 = 11 and y = 11 - 1 = 10. The program never waits, so completing is its first
  // and only effect.
  out.push_back(Case{
      "straight-line arithmetic",
      program({"a", "b"},
              block({assign({"x"}, bin(Add, var("a"), bin(Mul, var("b"), lit(2)))),
                     assign({"y"}, bin(Sub, var("x"), lit(1))), ret(list({var("x"), var("y")}))})),
      arguments({{"a", pint(3)}, {"b", pint(4)}}),
      no_actions,
      1,
      {},
      {"#0 complete"},
      returned(plist({pint(11), pint(10)}))});

  {
    // The worker multiplies the length of "abcd" by n, 4 * 2 = 8, and the program adds 1 to make
    // 9. Only fetch has a module, so only its effect line has the "net." prefix.
    auto fetch = action("fetch", {{"url", var("url")}, {"n", lit(2)}});
    fetch.set_module_name("net");
    out.push_back(Case{"action calls",
                       program({"url"}, block({call_stmt(action("note", {{"text", var("url")}})),
                                               assign({"r"}, call_expr(std::move(fetch))),
                                               ret(bin(Add, var("r"), lit(1)))})),
                       arguments({{"url", pstr("abcd")}}),
                       [](const Attempt& a) {
                         if (a.action == "note") return gives(pnone());
                         EXPECT_EQ(a.module, "net");
                         const auto url = a.args.at("url").primitive_value().string_value();
                         return gives(
                             pint(static_cast<std::int64_t>(url.size()) * int_arg(a, "n")));
                       },
                       1,
                       {"note", "fetch"},
                       {"#0 note(text=String(\"abcd\")) -> p0",
                        "#1 net.fetch(url=String(\"abcd\"), n=Int(2)) -> p1", "#2 complete"},
                       returned(pint(9))});
  }

  // One program with the handled types left open. The action raises ValueError each time: a
  // handler for ValueError sets r to -1, while one for KeyError does not match and the exception
  // leaves main.
  const auto failing = [](std::vector<std::string> handled) {
    return program(
        {}, block({try_except(block({assign({"r"}, call_expr(action("explode", {{"n", lit(1)}})))}),
                              std::move(handled), block({assign({"r"}, lit(-1))})),
                   ret(var("r"))}));
  };
  const Worker explode = [](const Attempt&) { return raises("ValueError", "boom"); };
  out.push_back(Case{"try/except takes the failing action's exception",
                     failing({"ValueError"}),
                     {},
                     explode,
                     1,
                     {"explode"},
                     {"#0 explode(n=Int(1)) -> p0", "#1 complete"},
                     returned(pint(-1))});
  out.push_back(Case{"an exception no handler names ends the run",
                     failing({"KeyError"}),
                     {},
                     explode,
                     1,
                     {"explode"},
                     {"#0 explode(n=Int(1)) -> p0", "#1 unhandled ValueError"},
                     unhandled("ValueError", pstr("boom"))});

  // The results are 2, 4 and 6, with a total of 12. Newest first in batches of 2, the calls are
  // settled as #2, #1 and then #0, yet the list has to come out in the order of the items.
  out.push_back(
      Case{"spread over a list, then a for-loop over the results",
           program({"items"},
                   block({assign({"doubled"},
                                 spread(var("items"), "x", action("double", {{"n", var("x")}}))),
                          assign({"total"}, lit(0)),
                          for_loop("v", var("doubled"),
                                   block({assign({"total"}, bin(Add, var("total"), var("v")))})),
                          ret(list({var("total"), var("doubled")}))})),
           arguments({{"items", plist({pint(1), pint(2), pint(3)})}}),
           [](const Attempt& a) { return gives(pint(2 * int_arg(a, "n"))); },
           2,
           {"double", "double", "double"},
           {"#0 double(n=Int(1)) -> p0", "#1 double(n=Int(2)) -> p1", "#2 double(n=Int(3)) -> p2",
            "#3 complete"},
           returned(plist({pint(12), plist({pint(2), pint(4), pint(6)})}))});

  // The two parallel results and the squares add up to 100 + 20 + 1 + 4 + 9 = 134.
  out.push_back(Case{
      "parallel calls, then a for-loop with an action in its body",
      program({"items"},
              block({assign({"a", "b"}, parallel({action("first", {}), action("second", {})})),
                     assign({"total"}, bin(Add, var("a"), var("b"))),
                     for_loop("x", var("items"),
                              block({assign({"y"}, call_expr(action("square", {{"n", var("x")}}))),
                                     assign({"total"}, bin(Add, var("total"), var("y")))})),
                     ret(var("total"))})),
      arguments({{"items", plist({pint(1), pint(2), pint(3)})}}),
      [](const Attempt& a) {
        if (a.action == "first") return gives(pint(100));
        if (a.action == "second") return gives(pint(20));
        const auto n = int_arg(a, "n");
        return gives(pint(n * n));
      },
      1,
      {"first", "second", "square", "square", "square"},
      {"#0 first() -> p0", "#1 second() -> p1", "#2 square(n=Int(1)) -> p2",
       "#3 square(n=Int(2)) -> p3", "#4 square(n=Int(3)) -> p4", "#5 complete"},
      returned(pint(134))});

  // Attempts 1 and 2 fail and attempt 3 returns 7, which uses up both retries. Each failure leads
  // to a one-second sleep and then to a new call with a new promise and the same arguments.
  out.push_back(
      Case{"a retry policy with backoff outlasts two failures",
           program({}, block({ret(call_expr(action("flaky", {{"key", lit_s("k")}},
                                                   {retry(2, {"ConnectionError"}, 1)})))})),
           {},
           [](const Attempt& a) {
             if (a.number < 3) return raises("ConnectionError", "reset");
             return gives(pint(7));
           },
           1,
           {"flaky", "flaky", "flaky"},
           {"#0 flaky(key=String(\"k\")) -> p1", "#1 sleep NonZeroDuration(1s) -> p2",
            "#2 flaky(key=String(\"k\")) -> p3", "#3 sleep NonZeroDuration(1s) -> p4",
            "#4 flaky(key=String(\"k\")) -> p5", "#5 complete"},
           returned(pint(7))});

  // Covers the edges of the value types: the smallest 64-bit integer, empty and nested containers,
  // None inside a list and text outside ASCII. `missing` is an input that gets no argument and has
  // to come back as null.
  out.push_back(Case{
      "every kind of value through arguments, actions, snapshots and the outcome",
      program({"cfg", "missing"},
              block({assign({"r"}, call_expr(action("echo", {{"payload", var("cfg")},
                                                             {"extra", list({lit(-1), lit_f(2.5),
                                                                             lit_s("\u00e9\u4e2d"),
                                                                             lit_b(true)})},
                                                             {"nothing", none()}}))),
                     ret(dict({{"got", var("r")}, {"missing", var("missing")}}))})),
      arguments({{"cfg", pdict({{"name", pstr("x")},
                                {"ratio", pfloat(0.5)},
                                {"ok", pbool(false)},
                                {"big", pint(INT64_MIN)},
                                {"tags", plist({pstr("a"), pnone()})},
                                {"nested", pdict({{"k", pdict({})}, {"l", plist({})}})}})}}),
      [](const Attempt& a) {
        EXPECT_TRUE(a.args.count("nothing") == 1 &&
                    a.args.at("nothing").primitive_value().has_null_value())
            << "a None argument is sent as a null argument";
        // Returns two of the arguments as they arrived, so the expected outcome shows both after
        // the trip to the worker and back.
        pv::Value both;
        *both.mutable_list_value()->add_items() = a.args.at("payload");
        *both.mutable_list_value()->add_items() = a.args.at("extra");
        return gives(both);
      },
      1,
      {"echo"},
      {"#0 echo(payload=Dict({\"name\": Ready(String(\"x\")), \"ratio\": Ready(Float(0.5)), "
       "\"ok\": Ready(Bool(false)), \"big\": Ready(Int(-9223372036854775808)), \"tags\": "
       "Ready(List([Ready(String(\"a\")), Ready(None)])), \"nested\": Ready(Dict({\"k\": "
       "Ready(Dict({})), \"l\": Ready(List([]))}))}), extra=List([Ready(Int(-1)), "
       "Ready(Float(2.5)), Ready(String(\"\u00e9\u4e2d\")), Ready(Bool(true))]), nothing=None) -> "
       "p0",
       "#1 complete"},
      returned(pdict(
          {{"got", plist({pdict({{"name", pstr("x")},
                                 {"ratio", pfloat(0.5)},
                                 {"ok", pbool(false)},
                                 {"big", pint(INT64_MIN)},
                                 {"tags", plist({pstr("a"), pnone()})},
                                 {"nested", pdict({{"k", pdict({})}, {"l", plist({})}})}}),
                          plist({pint(-1), pfloat(2.5), pstr("\u00e9\u4e2d"), pbool(true)})})},
           {"missing", pnone()}}))});

  // The handler returns the bound exception itself, so main completes normally and the exception
  // is its value, not its failure. The closing 0 would show if the handler had not been entered.
  out.push_back(
      Case{"a caught exception bound to a name is returned as a value",
           program({}, block({try_except(block({assign({"r"}, call_expr(action("explode", {})))}),
                                         {"ValueError"}, block({ret(var("e"))}), "e"),
                              ret(lit(0))})),
           {},
           [](const Attempt&) { return raises("ValueError", "boom"); },
           1,
           {"explode"},
           {"#0 explode() -> p0", "#1 complete"},
           returned(pexception("ValueError", pstr("boom")))});

  // Here the exception travels to a worker as an argument and comes back inside a list, so it has
  // to keep its type and details in both directions.
  out.push_back(Case{
      "a caught exception passed to an action",
      program(
          {},
          block({try_except(
                     block({assign({"r"}, call_expr(action("explode", {})))}), {"ValueError"},
                     block({assign({"r"}, call_expr(action("report", {{"err", var("e")}})))}), "e"),
                 ret(var("r"))})),
      {},
      [](const Attempt& a) {
        if (a.action == "explode") return raises("ValueError", "boom");
        return gives(plist({a.args.at("err"), pstr("reported")}));
      },
      1,
      {"explode", "report"},
      {"#0 explode() -> p0",
       "#1 report(err=Exception(Exception { type_id: \"ValueError\", details: "
       "Ready(String(\"boom\")) })) -> p1",
       "#2 complete"},
      returned(plist({pexception("ValueError", pstr("boom")), pstr("reported")}))});

  // The action doubles 4 to 8, helper returns 8 * 10 = 80, and main adds 1 to make 81.
  out.push_back(
      Case{"a workflow function calling an action, called from main",
           program({"n"}, block({ret(bin(Add, fn_call("helper", {{"x", var("n")}}), lit(1)))}),
                   {fn("helper", {"x"},
                       block({assign({"y"}, call_expr(action("double", {{"n", var("x")}}))),
                              ret(bin(Mul, var("y"), lit(10)))}))}),
           arguments({{"n", pint(4)}}),
           [](const Attempt& a) { return gives(pint(2 * int_arg(a, "n"))); },
           1,
           {"double"},
           {"#0 double(n=Int(4)) -> p1", "#1 complete"},
           returned(pint(81))});

  // A batch of 2 settles the calls of each statement together. In the second batch b, the newer
  // call, fails before a is resolved; the handler's text is returned and nothing is left owed.
  out.push_back(Case{
      "spread and parallel statements inside a try",
      program({}, block({try_except(block({spread_stmt(list({lit(1), lit(2)}), "x",
                                                       action("work", {{"v", var("x")}})),
                                           parallel_stmt({action("a", {}), action("b", {})})}),
                                    {"KeyError"}, block({ret(lit_s("handled"))}), std::nullopt),
                         ret(lit_s("done"))})),
      {},
      [](const Attempt& a) {
        if (a.action == "b") return raises("KeyError", "k");
        return gives(pnone());
      },
      2,
      {"work", "work", "a", "b"},
      {"#0 work(v=Int(1)) -> p0", "#1 work(v=Int(2)) -> p1", "#2 a() -> p2", "#3 b() -> p3",
       "#4 complete"},
      returned(pstr("handled"))});

  // 0.25 seconds has to arrive as 250 ms and not be rounded to whole seconds. The loop sleeps for
  // i = 0 and i = 1 and leaves i at 2.
  out.push_back(Case{
      "a fractional sleep, then sleeps in a while loop",
      program(
          {},
          block({sleep_stmt(lit_f(0.25)), assign({"i"}, lit(0)),
                 while_loop(bin(Lt, var("i"), lit(2)),
                            block({sleep_stmt(lit(3)), assign({"i"}, bin(Add, var("i"), lit(1)))})),
                 ret(var("i"))})),
      {},
      no_actions,
      1,
      {},
      {"#0 sleep NonZeroDuration(250ms) -> p0", "#1 sleep NonZeroDuration(3s) -> p1",
       "#2 sleep NonZeroDuration(3s) -> p2", "#3 complete"},
      returned(pint(2))});

  // Oldest first settles the call before its timer, so the value wins.
  out.push_back(
      Case{"a timeout the action beats leaves its timer behind",
           program({}, block({ret(call_expr(action("slow", {}, {timeout(30)})))})),
           {},
           [](const Attempt&) { return gives(pstr("in time")); },
           1,
           {"slow"},
           {"#0 slow() -> p1", "#1 unskippable sleep NonZeroDuration(30s) -> p2", "#2 complete"},
           returned(pstr("in time")),
           true,
           // The timer (#1) is still running when the call's value is returned.
           {1}});

  // The same program and the default order: the timer is newer than the call and is settled first.
  // The worker's answer already exists by then but never reaches the runtime, and the exception
  // carries null as its details.
  out.push_back(Case{"a timeout that fires",
                     program({}, block({ret(call_expr(action("slow", {}, {timeout(30)})))})),
                     {},
                     [](const Attempt&) { return gives(pstr("too late")); },
                     1,
                     {"slow"},
                     {"#0 slow() -> p1", "#1 unskippable sleep NonZeroDuration(30s) -> p2",
                      "#2 unhandled ActionTimeout"},
                     unhandled("ActionTimeout", pnone()),
                     false,
                     // The call (#0) lost the race and is never settled.
                     {0}});

  // One retry allows two attempts. "Exception" also covers ConnectionError, and the text "try 2"
  // proves that the second failure is reported and not the first.
  out.push_back(Case{
      "a retry policy that runs out ends the run with the last failure",
      program({}, block({ret(call_expr(action("flaky", {}, {retry(1, {"Exception"}, 0)})))})),
      {},
      [](const Attempt& a) { return raises("ConnectionError", "try " + std::to_string(a.number)); },
      1,
      {"flaky", "flaky"},
      {"#0 flaky() -> p1", "#1 flaky() -> p2", "#2 unhandled ConnectionError"},
      unhandled("ConnectionError", pstr("try 2"))});

  {
    // Built by hand, because parallel() accepts only action calls and for_loop() only one loop
    // variable.
    ast::Expr par;
    *par.mutable_parallel_expr()->add_calls()->mutable_action_call() = action("a", {});
    auto* fc = par.mutable_parallel_expr()->add_calls()->mutable_function_call();
    fc->set_name("helper");
    auto* kw = fc->add_kwargs();
    kw->set_name("x");
    *kw->mutable_value() = lit(2);
    ast::Expr en;
    en.mutable_function_call()->set_name("enumerate");
    // The built-in is chosen by this enum in addition to its name. Calls made with fn_call leave
    // it unset and refer to functions of the program.
    en.mutable_function_call()->set_global_function(ast::GLOBAL_FUNCTION_ENUMERATE);
    *en.mutable_function_call()->add_args() = var("items");
    ast::Statement loop;
    loop.mutable_for_loop()->add_loop_vars("i");
    loop.mutable_for_loop()->add_loop_vars("v");
    *loop.mutable_for_loop()->mutable_iterable() = en;
    *loop.mutable_for_loop()->mutable_block_body() =
        block({assign({"t"}, bin(Add, var("t"),
                                 bin(Mul, var("i"), call_expr(action("sq", {{"n", var("v")}})))))});
    // p is 10 from a, and q is helper(2) = 10 / 2 = 5. The loop adds 0 * 4 and 1 * 9, so t is 9.
    // helper(0) divides 10 by 0, and the exception crosses from helper into the handler in main,
    // which sets z to -5.
    out.push_back(
        Case{"parallel action and function calls, an enumerate loop, a division by zero caught",
             program({"items"},
                     block({assign({"p", "q"}, par), assign({"t"}, lit(0)), loop,
                            try_except(block({assign({"z"}, fn_call("helper", {{"x", lit(0)}}))}),
                                       {"ZeroDivisionError"}, block({assign({"z"}, lit(-5))})),
                            ret(list({var("p"), var("q"), var("t"), var("z")}))}),
                     {fn("helper", {"x"},
                         block({assign({"w"}, call_expr(action("b", {}))),
                                ret(bin(ast::BINARY_OPERATOR_DIV, var("w"), var("x")))}))}),
             arguments({{"items", plist({pint(2), pint(3)})}}),
             [](const Attempt& a) {
               if (a.action == "sq") return gives(pint(int_arg(a, "n") * int_arg(a, "n")));
               return gives(pint(10));
             },
             2,
             {"a", "b", "sq", "sq", "b"},
             {"#0 a() -> p0", "#1 b() -> p2", "#2 sq(n=Int(2)) -> p3", "#3 sq(n=Int(3)) -> p4",
              "#4 b() -> p6", "#5 complete"},
             returned(plist({pint(10), pint(5), pint(9), pint(-5)}))});
  }
  return out;
}

// The case's name as a test name: letters and digits, every other run of characters one '_'.
std::string test_name(const std::string& name) {
  // "try/except takes" becomes "try_except_takes". gtest requires names to be unique and not
  // empty, so two cases must differ in more than punctuation.
  std::string out;
  for (const char ch : name) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII.
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      out += ch;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failing
// case would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class PipelineTest : public ::testing::TestWithParam<Case> {};

// Runs the stages in order, compares the first run with what the case states, and then replays it
// from every stored state. The comparisons with the case come before the replays, so a wrong
// expectation is reported even if a replay stops early.
TEST_P(PipelineTest, RunSurvivesEveryStoreAndReviveAlongTheWay) {
  const Case& c = GetParam();
  Pipeline p(c);
  p.compile();
  // An ASSERT inside a stage ends only that method. Going on would use members that were never
  // filled, such as exe_.
  if (::testing::Test::HasFatalFailure()) return;
  p.start();
  if (::testing::Test::HasFatalFailure()) return;
  p.run();
  if (::testing::Test::HasFatalFailure()) return;
  // Guards the dereference below and the ones in replay(), which do not check the first run's
  // outcome again.
  ASSERT_TRUE(p.trace().outcome);
  std::string differences;
  google::protobuf::util::MessageDifferencer diff;
  // Collects the differing fields, so a failure names them instead of only saying that the
  // messages differ.
  diff.ReportDifferencesToString(&differences);
  EXPECT_TRUE(diff.Compare(c.expected, *p.trace().outcome)) << differences;
  EXPECT_EQ(p.calls(), c.calls);
  EXPECT_EQ(p.trace().effects, c.effects);
  EXPECT_EQ(p.trace().unsettled, c.unsettled);
  p.replay();
}

// Each case becomes a test of its own. cases() runs while the tests are being registered and only
// builds messages and workers; nothing is compiled or run until a test starts.
INSTANTIATE_TEST_SUITE_P(Workflows, PipelineTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return test_name(info.param.name);
                         });

}  // namespace
}  // namespace trelvon::pipeline_tests
