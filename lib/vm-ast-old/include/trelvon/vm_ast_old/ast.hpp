// The workflow compiler's own syntax tree.
//
// The compiler never works on the protobuf `trelvon.ast` messages: the converter
// (vm-ast-old-proto) turns a decoded `Program` into this tree, in which every part the
// compiler needs is present and typed. Required sub-messages are plain members, enum numbers
// are closed enumerations, and the nodes that carry a source span keep it beside the node
// (`Spanned<T>`).
//
//   Program program;                      // functions in program order
//   program.functions[0].node.name;       // position in the list = FunctionId
//
// The tree is move-only (single sub-expressions are owned through `Box`). Names are kept
// exactly as received: no trimming, no validation, empty names allowed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <trelvon/vm_instructions_pureset/operators.hpp>

namespace trelvon::vm_ast_old {

using BinaryOpKind = vm_instructions_pureset::BinaryOpKind;
using UnaryOpKind = vm_instructions_pureset::UnaryOpKind;

// Source position of a node; four zeros when the message carried none.
struct Span {
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

template <typename T>
struct Spanned {
  T node;
  Span span;
};

// Owning pointer for the recursive parts of the tree.
template <typename T>
using Box = std::unique_ptr<T>;

struct Expr;
using SpannedExpr = Spanned<Expr>;
using ExprBox = Box<SpannedExpr>;

struct Block;
struct Statement;

// ---------------------------------------------------------------- literals and calls

struct LiteralValue {
  struct None {
    friend bool operator==(None, None) = default;
  };
  std::variant<std::int64_t, double, std::string, bool, None> value;
};

enum class GlobalFunction { Range, Len, Enumerate, IsException };

// "range", "len", "enumerate", "is_exception".
const char* global_function_name(GlobalFunction f);

struct Kwarg;  // defined after Expr

struct Duration {
  std::uint64_t seconds = 0;
};

struct RetryPolicy {
  std::vector<std::string> exception_types;
  std::uint32_t max_retries = 0;
  std::optional<Duration> backoff;
};

struct TimeoutPolicy {
  Duration timeout;
};

struct PolicyBracket {
  std::variant<RetryPolicy, TimeoutPolicy> kind;
};

struct FunctionCall {
  std::string name;
  std::vector<SpannedExpr> args;
  std::vector<Kwarg> kwargs;
  std::optional<GlobalFunction> global_function;
};

struct ActionCall {
  std::string action_name;
  std::vector<Kwarg> kwargs;
  std::vector<PolicyBracket> policies;
  std::optional<std::string> module_name;
};

struct Call {
  std::variant<FunctionCall, ActionCall> kind;
};

// ---------------------------------------------------------------- expressions

struct Literal {
  LiteralValue value;
};
struct Variable {
  std::string name;
};
struct BinaryOp {
  ExprBox left;
  BinaryOpKind op;
  ExprBox right;
};
struct UnaryOp {
  UnaryOpKind op;
  ExprBox operand;
};
struct ListExpr {
  std::vector<SpannedExpr> elements;
};
struct DictEntry {
  ExprBox key;
  ExprBox value;
};
struct DictExpr {
  std::vector<DictEntry> entries;
};
struct IndexAccess {
  ExprBox object;
  ExprBox index;
};
struct DotAccess {
  ExprBox object;
  std::string attribute;
};
struct ParallelExpr {
  std::vector<Call> calls;
};
struct SpreadExpr {
  ExprBox collection;
  std::string loop_var;
  Box<Call> call;
};

// The twelve expression kinds, in this order.
struct Expr {
  std::variant<Literal, Variable, BinaryOp, UnaryOp, ListExpr, DictExpr, IndexAccess, DotAccess,
               FunctionCall, ActionCall, ParallelExpr, SpreadExpr>
      kind;
};

struct Kwarg {
  std::string name;
  SpannedExpr value;
};

// ---------------------------------------------------------------- statements

struct Block {
  std::vector<Spanned<Statement>> statements;
};
using SpannedBlock = Spanned<Block>;

struct Assignment {
  std::vector<std::string> targets;
  SpannedExpr value;
};
struct SpreadAction {
  SpannedExpr collection;
  std::string loop_var;
  ActionCall action;
};
struct ParallelBlock {
  std::vector<Call> calls;
};
struct ForLoop {
  std::vector<std::string> loop_vars;
  SpannedExpr iterable;
  SpannedBlock block_body;
};
struct WhileLoop {
  SpannedExpr condition;
  SpannedBlock block_body;
};
struct IfBranch {
  SpannedExpr condition;
  SpannedBlock block_body;
};
struct ElifBranch {
  SpannedExpr condition;
  SpannedBlock block_body;
};
struct ElseBranch {
  SpannedBlock block_body;
};
struct Conditional {
  Spanned<IfBranch> if_branch;
  std::vector<Spanned<ElifBranch>> elif_branches;
  std::optional<Spanned<ElseBranch>> else_branch;
};
struct ExceptHandler {
  std::vector<std::string> exception_types;
  SpannedBlock block_body;
  std::optional<std::string> exception_var;
};
struct TryExcept {
  SpannedBlock try_block;
  std::vector<Spanned<ExceptHandler>> handlers;
};
struct ReturnStmt {
  std::optional<SpannedExpr> value;
};
struct ExprStmt {
  SpannedExpr expr;
};
struct BreakStmt {};
struct ContinueStmt {};
struct SleepStmt {
  SpannedExpr duration;  // seconds, computed at run time
};

// The thirteen statement kinds, in this order.
struct Statement {
  std::variant<Assignment, ActionCall, SpreadAction, ParallelBlock, ForLoop, WhileLoop, Conditional,
               TryExcept, ReturnStmt, ExprStmt, BreakStmt, ContinueStmt, SleepStmt>
      kind;
};

// ---------------------------------------------------------------- functions

struct IoDecl {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

struct FunctionDef {
  std::string name;
  Spanned<IoDecl> io;
  SpannedBlock body;
};

struct Program {
  std::vector<Spanned<FunctionDef>> functions;
};

}  // namespace trelvon::vm_ast_old
