/*
 * Turns compile errors into two texts: `message` gives the sentence for users, `debug` a
 * structured form with the kind and its fields. Both visit the stored variant with one lambda per
 * kind, and a `CompileError` passes the request on to the function or table error it holds. Nested
 * parts, such as unsupported constructs and refused literals, have helpers whose text is placed
 * inside the outer one. Source lines are kept apart and never appear in either text.
 */
#include <trelvon/vm_compiler_for_ast_old/error.hpp>

#include "overloaded.hpp"

#include <fmt/format.h>

namespace trelvon::vm_compiler_for_ast_old {

namespace {
// Gives only the tail of the function call message; `unsupported_message` puts the call's name in
// front.
const char* reason_text(unsupported::CallReason r) {
  return r == unsupported::CallReason::KeywordArguments ? "keyword arguments are not supported"
                                                        : "global functions are not supported";
}

// The lambdas spell out `std::string` because `std::visit` needs one return type, and some return
// a plain literal while others return formatted text. There is no catch-all, so a new alternative
// does not compile until it has a text here and in `unsupported_debug`.
std::string unsupported_message(const Unsupported& u) {
  return std::visit(
      overloaded{
          [](const unsupported::ParallelExpression&) -> std::string {
            return "parallel expressions are only supported on the right-hand side of "
                   "assignments";
          },
          [](const unsupported::SpreadExpression&) -> std::string {
            return "spread expressions are only supported on the right-hand side of "
                   "assignments";
          },
          [](const unsupported::FunctionCall& c) -> std::string {
            return fmt::format("function call `{}` is not supported: {}", c.name,
                               reason_text(c.reason));
          },
          [](const unsupported::AssignmentWithoutTargets&) -> std::string {
            return "assignment with no targets is only supported for spread expressions";
          },
          [](const unsupported::SpreadAssignmentTargets& s) -> std::string {
            return fmt::format("spread assignment with {} targets is not supported", s.targets);
          },
          [](const unsupported::ParallelAssignmentShape& p) -> std::string {
            // Both counts are printed and the rule follows as a fixed last argument: 3 calls and 2
            // targets read "parallel expression with 3 calls and 2 assignment targets is not
            // supported: ...".
            return fmt::format(
                "parallel expression with {} calls and {} assignment targets is not "
                "supported: {}",
                p.calls, p.targets,
                "parallel expressions currently require one assignment target per call");
          },
      },
      u);
}

// Alternatives without fields print their bare name, a single number goes in parentheses, and
// named fields go in braces.
std::string unsupported_debug(const Unsupported& u) {
  return std::visit(
      overloaded{
          [](const unsupported::ParallelExpression&) -> std::string {
            return "ParallelExpression";
          },
          [](const unsupported::SpreadExpression&) -> std::string { return "SpreadExpression"; },
          [](const unsupported::FunctionCall& c) -> std::string {
            // Doubled braces in a format string print as one, so this gives `FunctionCall { name:
            // "f", reason: GlobalFunctions }`.
            return fmt::format("FunctionCall {{ name: \"{}\", reason: {} }}", c.name,
                               c.reason == unsupported::CallReason::KeywordArguments
                                   ? "KeywordArguments"
                                   : "GlobalFunctions");
          },
          [](const unsupported::AssignmentWithoutTargets&) -> std::string {
            return "AssignmentWithoutTargets";
          },
          [](const unsupported::SpreadAssignmentTargets& s) -> std::string {
            return fmt::format("SpreadAssignmentTargets({})", s.targets);
          },
          [](const unsupported::ParallelAssignmentShape& p) -> std::string {
            return fmt::format("ParallelAssignmentShape {{ calls: {}, targets: {} }}", p.calls,
                               p.targets);
          },
      },
      u);
}

// The bare enumerator name, for use inside `LiteralLowering(...)`; the readable wording comes from
// `message(LoweringError)`.
const char* lowering_debug(LoweringError e) {
  return e == LoweringError::NaN ? "NaN" : "Infinite";
}

}  // namespace

// Complete by itself, yet also used as the tail of the literal lowering message, which then reads
// "literal lowering failed: invalid float: Number is NaN".
std::string message(LoweringError e) {
  return fmt::format("invalid float: {}",
                     e == LoweringError::NaN ? "Number is NaN" : "Number is infinite");
}

// Returns the keyword as it is written in source, in lower case; the debug text has its own
// capitalized names.
const char* display(LoopControlKind k) {
  return k == LoopControlKind::Break ? "break" : "continue";
}

namespace error {

// Each constructor takes its kind by value and moves it into the variant. The argument's type
// picks the alternative, and with it the number `index()` returns. The line stays 0 until `locate`
// is called.
Error::Error(DuplicateInput kind) : kind_(std::move(kind)) {}
Error::Error(UnknownVariable kind) : kind_(std::move(kind)) {}
Error::Error(LoopControlOutsideLoop kind) : kind_(std::move(kind)) {}
Error::Error(UnknownFunction kind) : kind_(std::move(kind)) {}
Error::Error(ArgumentCount kind) : kind_(std::move(kind)) {}
Error::Error(UnknownInput kind) : kind_(std::move(kind)) {}
Error::Error(DuplicateArgument kind) : kind_(std::move(kind)) {}
Error::Error(TimeoutOutOfRange kind) : kind_(std::move(kind)) {}
Error::Error(BackoffOutOfRange kind) : kind_(std::move(kind)) {}
Error::Error(LiteralLowering kind) : kind_(std::move(kind)) {}
Error::Error(ActionLowering kind) : kind_(std::move(kind)) {}
// The argument is itself a variant and is stored whole as the last alternative. `index()` is
// therefore 11 for every unsupported construct; which one it is shows only in the inner variant.
Error::Error(Unsupported kind) : kind_(std::move(kind)) {}

// Every branch returns `std::string`, so the lambdas need no explicit return type. As in the
// helpers, a kind without a branch is a compile error.
std::string Error::message() const {
  return std::visit(
      overloaded{
          [](const DuplicateInput& e) {
            return fmt::format("function `{}` declares duplicate input `{}`", e.function, e.input);
          },
          [](const UnknownVariable& e) { return fmt::format("unknown variable `{}`", e.name); },
          [](const LoopControlOutsideLoop& e) {
            // The keyword comes from `display`, giving "break statement outside of a loop" or the
            // same with "continue".
            return fmt::format("{} statement outside of a loop", display(e.kind));
          },
          [](const UnknownFunction& e) { return fmt::format("unknown function `{}`", e.name); },
          [](const ArgumentCount& e) {
            // Expected comes before received, so a function with 2 inputs called with 3 arguments
            // reads "expects 2 arguments but received 3". The noun stays plural for a count of 1
            // as well.
            return fmt::format("function `{}` expects {} arguments but received {}", e.function,
                               e.expected, e.received);
          },
          [](const UnknownInput& e) {
            return fmt::format("function `{}` does not declare an input named `{}`", e.function,
                               e.input);
          },
          [](const DuplicateArgument& e) {
            return fmt::format("function `{}` received more than one value for input `{}`",
                               e.function, e.input);
          },
          [](const TimeoutOutOfRange& e) {
            return fmt::format("timeout duration {}s on action `{}` is out of range", e.seconds,
                               e.action);
          },
          [](const BackoffOutOfRange& e) {
            return fmt::format("backoff duration {}s on action `{}` is out of range", e.seconds,
                               e.action);
          },
          [](const LiteralLowering& e) {
            // The namespace must be written out: inside this member function a plain `message`
            // finds `Error::message`, which hides the free function.
            return fmt::format("literal lowering failed: {}",
                               vm_compiler_for_ast_old::message(e.cause));
          },
          [](const ActionLowering& e) {
            // The cause arrives as finished text and is appended unchanged.
            return fmt::format("lowering action `{}` failed: {}", e.action, e.cause);
          },
          [](const Unsupported& u) { return unsupported_message(u); },
      },
      kind_);
}

// Follows the same pattern as `unsupported_debug`: one unnamed value in parentheses, as in
// `UnknownVariable("x")`, and several named fields in braces. Strings are put in double quotes
// here, where `message` uses backticks.
std::string Error::debug() const {
  return std::visit(
      overloaded{
          [](const DuplicateInput& e) {
            return fmt::format("DuplicateInput {{ function: \"{}\", input: \"{}\" }}", e.function,
                               e.input);
          },
          [](const UnknownVariable& e) { return fmt::format("UnknownVariable(\"{}\")", e.name); },
          [](const LoopControlOutsideLoop& e) {
            // Writes the enumerator's name, not the keyword from `display`, so a stray `break`
            // gives `LoopControlOutsideLoop(Break)`.
            return fmt::format("LoopControlOutsideLoop({})",
                               e.kind == LoopControlKind::Break ? "Break" : "Continue");
          },
          [](const UnknownFunction& e) { return fmt::format("UnknownFunction(\"{}\")", e.name); },
          [](const ArgumentCount& e) {
            // Counts are printed without quotes, names with them: `ArgumentCount { function: "f",
            // expected: 2, received: 3 }`.
            return fmt::format("ArgumentCount {{ function: \"{}\", expected: {}, received: {} }}",
                               e.function, e.expected, e.received);
          },
          [](const UnknownInput& e) {
            return fmt::format("UnknownInput {{ function: \"{}\", input: \"{}\" }}", e.function,
                               e.input);
          },
          [](const DuplicateArgument& e) {
            return fmt::format("DuplicateArgument {{ function: \"{}\", input: \"{}\" }}",
                               e.function, e.input);
          },
          [](const TimeoutOutOfRange& e) {
            // The seconds appear as a bare number; the "s" unit belongs to the message text only.
            return fmt::format("TimeoutOutOfRange {{ seconds: {}, action: \"{}\" }}", e.seconds,
                               e.action);
          },
          [](const BackoffOutOfRange& e) {
            return fmt::format("BackoffOutOfRange {{ seconds: {}, action: \"{}\" }}", e.seconds,
                               e.action);
          },
          [](const LiteralLowering& e) {
            // Takes the short name from `lowering_debug`, giving `LiteralLowering(NaN)` instead of
            // the full sentence.
            return fmt::format("LiteralLowering({})", lowering_debug(e.cause));
          },
          [](const ActionLowering& e) {
            return fmt::format("ActionLowering {{ action: \"{}\", cause: \"{}\" }}", e.action,
                               e.cause);
          },
          [](const Unsupported& u) { return fmt::format("Unsupported({})", unsupported_debug(u)); },
      },
      kind_);
}

}  // namespace error

namespace table {
// Names only the repeated function, without a position, since this error carries none.
std::string Error::message() const {
  return fmt::format("function `{}` is defined more than once", name);
}
// Prints `DuplicateFunction`, not the struct's name, so it stays distinct from the function
// errors.
std::string Error::debug() const {
  return fmt::format("DuplicateFunction(\"{}\")", name);
}
}  // namespace table

// A table error makes `get_if` return null and so gives 0, the same value as a function error that
// was never located. Callers cannot tell the two apart by line alone.
std::uint32_t CompileError::line() const {
  const auto* e = std::get_if<error::Error>(&kind_);
  return e != nullptr ? e->line() : 0;
}

// One generic lambda is enough because both alternatives offer `message()`. No prefix is added, so
// the text does not tell which of the two it came from.
std::string CompileError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, kind_);
}

// Unlike `message`, this wraps the inner text in the name of its origin:
// `Function(UnknownFunction("f"))` for an error inside a function, `Table(DuplicateFunction("f"))`
// for a repeated definition.
std::string CompileError::debug() const {
  return std::visit(
      overloaded{
          [](const error::Error& e) { return fmt::format("Function({})", e.debug()); },
          [](const table::Error& e) { return fmt::format("Table({})", e.debug()); },
      },
      kind_);
}

}  // namespace trelvon::vm_compiler_for_ast_old
