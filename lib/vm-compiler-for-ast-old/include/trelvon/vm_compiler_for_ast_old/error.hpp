// Every error the workflow compiler reports, with its exact one-line text.
//
//   CompileError err = ...;
//   err.message();   // "unknown variable `x`"
//   err.debug();     // "Function(UnknownVariable(\"x\"))"
//
// `error::Error` is the error of compiling one function (twelve kinds, numbered 0 to 11 in
// declaration order); `table::Error` names a function defined twice; `CompileError` is either.
// The first error ends a compilation; nothing partially compiled is returned.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace trelvon::vm_compiler_for_ast_old {

// Why a float literal was refused.
enum class LoweringError { NaN, Infinite };
// "invalid float: Number is NaN" / "invalid float: Number is infinite"
std::string message(LoweringError e);

// `break` (displayed "break") or `continue` (displayed "continue").
enum class LoopControlKind { Break, Continue };
const char* display(LoopControlKind k);

// Constructs the compiler refuses.
namespace unsupported {
struct ParallelExpression {};
struct SpreadExpression {};
enum class CallReason { KeywordArguments, GlobalFunctions };
struct FunctionCall {
  std::string name;
  CallReason reason = CallReason::KeywordArguments;
};
struct AssignmentWithoutTargets {};
struct SpreadAssignmentTargets {
  std::uint64_t targets = 0;
};
struct ParallelAssignmentShape {
  std::uint64_t calls = 0;
  std::uint64_t targets = 0;
};
}  // namespace unsupported

using Unsupported =
    std::variant<unsupported::ParallelExpression, unsupported::SpreadExpression,
                 unsupported::FunctionCall, unsupported::AssignmentWithoutTargets,
                 unsupported::SpreadAssignmentTargets, unsupported::ParallelAssignmentShape>;

namespace error {

struct DuplicateInput {  // kind 0
  std::string function;
  std::string input;
};
struct UnknownVariable {  // kind 1
  std::string name;
};
struct LoopControlOutsideLoop {  // kind 2
  LoopControlKind kind = LoopControlKind::Break;
};
struct UnknownFunction {  // kind 3
  std::string name;
};
struct ArgumentCount {  // kind 4
  std::string function;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
};
struct UnknownInput {  // kind 5
  std::string function;
  std::string input;
};
struct DuplicateArgument {  // kind 6
  std::string function;
  std::string input;
};
struct TimeoutOutOfRange {  // kind 7
  std::uint64_t seconds = 0;
  std::string action;
};
struct BackoffOutOfRange {  // kind 8
  std::uint64_t seconds = 0;
  std::string action;
};
struct LiteralLowering {  // kind 9
  LoweringError cause = LoweringError::NaN;
};
struct ActionLowering {  // kind 10 (no action lowering of ours fails)
  std::string action;
  std::string cause;
};

using Kind = std::variant<DuplicateInput, UnknownVariable, LoopControlOutsideLoop, UnknownFunction,
                          ArgumentCount, UnknownInput, DuplicateArgument, TimeoutOutOfRange,
                          BackoffOutOfRange, LiteralLowering, ActionLowering, Unsupported>;

// The error of compiling one function.
class Error {
 public:
  // Defined out of line: constructing the nested variant inline trips a false
  // maybe-uninitialized warning of g++ 12.
  Error(DuplicateInput kind);          // NOLINT(google-explicit-constructor)
  Error(UnknownVariable kind);         // NOLINT(google-explicit-constructor)
  Error(LoopControlOutsideLoop kind);  // NOLINT(google-explicit-constructor)
  Error(UnknownFunction kind);         // NOLINT(google-explicit-constructor)
  Error(ArgumentCount kind);           // NOLINT(google-explicit-constructor)
  Error(UnknownInput kind);            // NOLINT(google-explicit-constructor)
  Error(DuplicateArgument kind);       // NOLINT(google-explicit-constructor)
  Error(TimeoutOutOfRange kind);       // NOLINT(google-explicit-constructor)
  Error(BackoffOutOfRange kind);       // NOLINT(google-explicit-constructor)
  Error(LiteralLowering kind);         // NOLINT(google-explicit-constructor)
  Error(ActionLowering kind);          // NOLINT(google-explicit-constructor)
  Error(Unsupported kind);             // NOLINT(google-explicit-constructor)

  const Kind& kind() const { return kind_; }
  std::size_t index() const { return kind_.index(); }
  std::string message() const;
  std::string debug() const;

  // The source line of the innermost statement (or, for a duplicate input, the function) the
  // error arose in; 0 when the syntax tree carried no position. Not part of the texts.
  std::uint32_t line() const { return line_; }
  // Records `line` unless a line is known already (the innermost statement reports first).
  void locate(std::uint32_t line) {
    if (line_ == 0) line_ = line;
  }

 private:
  Kind kind_;
  std::uint32_t line_ = 0;
};

}  // namespace error

namespace table {
// A function name that occurs twice in the program.
struct Error {
  std::string name;
  std::string message() const;  // "function `{}` is defined more than once"
  std::string debug() const;
};
}  // namespace table

class CompileError {
 public:
  using Kind = std::variant<error::Error, table::Error>;
  CompileError(error::Error e) : kind_(std::move(e)) {}  // NOLINT
  CompileError(table::Error e) : kind_(std::move(e)) {}  // NOLINT

  const Kind& kind() const { return kind_; }
  std::string message() const;
  std::string debug() const;
  // The source line of a function's error (see `error::Error::line`); 0 when unknown.
  std::uint32_t line() const;

 private:
  Kind kind_;
};

}  // namespace trelvon::vm_compiler_for_ast_old
