// Terse builders of the compiler's syntax tree, for tests and benchmarks.
//
//   auto p = program(fn("main", {"a"}, block(assign({"x"}, add(var("a"), lit(1))),
//                                            ret(var("x")))));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <trelvon/vm_ast_old/ast.hpp>

namespace trelvon::vm_ast_old::build {

using E = SpannedExpr;
using S = Spanned<Statement>;

// Packs nodes into a vector by moving them. A braced list would need copies, which nodes owning
// their children through unique_ptr don't allow. Without arguments it gives an empty vector.
template <typename... Ts>
std::vector<E> exprs(Ts&&... es) {
  std::vector<E> out;
  (out.push_back(std::forward<Ts>(es)), ...);
  return out;
}

// Wraps a node with a default span. Tests that care about positions set the span afterwards.
inline E expr(Expr e) {
  return E{std::move(e), {}};
}
inline ExprBox box(E e) {
  return std::make_unique<E>(std::move(e));
}

// The literal builders have separate names because the C++ type picks the kind: lit(1) is an
// integer, while lit_f(1) is a float.
inline E lit(std::int64_t v) {
  return expr(Expr{Literal{LiteralValue{v}}});
}
inline E lit_f(double v) {
  return expr(Expr{Literal{LiteralValue{v}}});
}
inline E lit_s(std::string v) {
  return expr(Expr{Literal{LiteralValue{std::move(v)}}});
}
inline E lit_b(bool v) {
  return expr(Expr{Literal{LiteralValue{v}}});
}
inline E none() {
  return expr(Expr{Literal{LiteralValue{LiteralValue::None{}}}});
}
inline E var(std::string name) {
  return expr(Expr{Variable{std::move(name)}});
}
inline E bin(BinaryOpKind op, E l, E r) {
  return expr(Expr{BinaryOp{box(std::move(l)), op, box(std::move(r))}});
}
inline E add(E l, E r) {
  return bin(BinaryOpKind::Add, std::move(l), std::move(r));
}
inline E un(UnaryOpKind op, E e) {
  return expr(Expr{UnaryOp{op, box(std::move(e))}});
}
template <typename... Ts>
E list(Ts&&... es) {
  return expr(Expr{ListExpr{exprs(std::forward<Ts>(es)...)}});
}
inline DictEntry entry(E k, E v) {
  return DictEntry{box(std::move(k)), box(std::move(v))};
}
// Takes the results of entry() and keeps them in argument order, with repeated keys left in.
template <typename... Ts>
E dict(Ts&&... entries) {
  DictExpr d;
  (d.entries.push_back(std::forward<Ts>(entries)), ...);
  return expr(Expr{std::move(d)});
}
inline E index(E o, E i) {
  return expr(Expr{IndexAccess{box(std::move(o)), box(std::move(i))}});
}
inline E dot(E o, std::string a) {
  return expr(Expr{DotAccess{box(std::move(o)), std::move(a)}});
}

inline Kwarg kw(std::string name, E value) {
  return Kwarg{std::move(name), std::move(value)};
}
template <typename... Ts>
std::vector<Kwarg> kwargs(Ts&&... ks) {
  std::vector<Kwarg> out;
  (out.push_back(std::forward<Ts>(ks)), ...);
  return out;
}

// Returns the bare call, not an expression, so that it can go into calls() or spread(); call() and
// global() wrap it for use as an expression.
inline FunctionCall fcall(std::string name, std::vector<E> args = {}, std::vector<Kwarg> kws = {},
                          std::optional<GlobalFunction> global = std::nullopt) {
  return FunctionCall{std::move(name), std::move(args), std::move(kws), global};
}
inline E call(std::string name, std::vector<E> args = {}, std::vector<Kwarg> kws = {}) {
  return expr(Expr{fcall(std::move(name), std::move(args), std::move(kws))});
}
// The builtin is identified by g, and the name is only carried along. The default empty name lets
// tests check how errors name such a call.
inline E global(GlobalFunction g, std::vector<E> args = {}, std::vector<Kwarg> kws = {},
                std::string name = "") {
  return expr(Expr{fcall(std::move(name), std::move(args), std::move(kws), g)});
}

// Without types it catches everything, through the lone name "Exception". A back-off of 0 is
// stored as a zero duration, which stays distinct from leaving it out.
inline PolicyBracket retry(std::uint32_t max, std::vector<std::string> types = {"Exception"},
                           std::optional<std::uint64_t> backoff = std::nullopt) {
  RetryPolicy r{std::move(types), max, std::nullopt};
  if (backoff) r.backoff = Duration{*backoff};
  return PolicyBracket{std::move(r)};
}
inline PolicyBracket timeout(std::uint64_t seconds) {
  return PolicyBracket{TimeoutPolicy{Duration{seconds}}};
}
// The bare action call, for action_stmt(), calls(), spread() and spread_action(). Policies keep
// the order in which they are given.
inline ActionCall acall(std::string name, std::vector<Kwarg> kws = {},
                        std::vector<PolicyBracket> policies = {},
                        std::optional<std::string> module = std::nullopt) {
  return ActionCall{std::move(name), std::move(kws), std::move(policies), std::move(module)};
}
// Offers no module parameter; an expression that needs one has to wrap acall() itself.
inline E action(std::string name, std::vector<Kwarg> kws = {},
                std::vector<PolicyBracket> policies = {}) {
  return expr(Expr{acall(std::move(name), std::move(kws), std::move(policies))});
}
// Each argument is wrapped in a Call on its own, so acall() and fcall() results can be mixed in
// one list.
template <typename... Ts>
std::vector<Call> calls(Ts&&... cs) {
  std::vector<Call> out;
  (out.push_back(Call{std::forward<Ts>(cs)}), ...);
  return out;
}
inline E parallel(std::vector<Call> cs) {
  return expr(Expr{ParallelExpr{std::move(cs)}});
}
// The callee is a template parameter so that both action and function calls fit; spread_action()
// below takes an action call only.
template <typename C>
E spread(E collection, std::string loop_var, C c) {
  return expr(Expr{SpreadExpr{box(std::move(collection)), std::move(loop_var),
                              std::make_unique<Call>(Call{std::move(c)})}});
}

inline S stmt(Statement s) {
  return S{std::move(s), {}};
}

// block() without arguments is a valid empty body, used where only the signature or the
// surrounding statement matters.
template <typename... Ts>
Spanned<Block> block(Ts&&... ss) {
  Block b;
  (b.statements.push_back(std::forward<Ts>(ss)), ...);
  return Spanned<Block>{std::move(b), {}};
}

// Places no limit on the number of targets: none or several are passed through as they are, so
// that tests can reach the compiler's own checks.
inline S assign(std::vector<std::string> targets, E value) {
  return stmt(Statement{Assignment{std::move(targets), std::move(value)}});
}
inline S ret(E value) {
  return stmt(Statement{ReturnStmt{std::move(value)}});
}
inline S ret() {
  return stmt(Statement{ReturnStmt{}});
}
inline S expr_stmt(E e) {
  return stmt(Statement{ExprStmt{std::move(e)}});
}
inline S action_stmt(ActionCall a) {
  return stmt(Statement{std::move(a)});
}
inline S sleep(E d) {
  return stmt(Statement{SleepStmt{std::move(d)}});
}
inline S brk() {
  return stmt(Statement{BreakStmt{}});
}
inline S cont() {
  return stmt(Statement{ContinueStmt{}});
}
// The trailing underscore here and on for_, if_ and try_ is needed because the plain words are C++
// keywords; brk and cont are shortened for the same reason.
inline S while_(E cond, Spanned<Block> body) {
  return stmt(Statement{WhileLoop{std::move(cond), std::move(body)}});
}
inline S for_(std::vector<std::string> vars, E iterable, Spanned<Block> body) {
  return stmt(Statement{ForLoop{std::move(vars), std::move(iterable), std::move(body)}});
}
inline S parallel_block(std::vector<Call> cs) {
  return stmt(Statement{ParallelBlock{std::move(cs)}});
}
inline S spread_action(E collection, std::string loop_var, ActionCall a) {
  return stmt(Statement{SpreadAction{std::move(collection), std::move(loop_var), std::move(a)}});
}

// A flat condition and body, so that tests needn't spell out the spanned branch node; if_()
// converts it.
struct Elif {
  E condition;
  Spanned<Block> body;
};
// Needed for the elif argument of if_(), since a braced list of Elif values would have to copy the
// expressions they own.
template <typename... Ts>
std::vector<Elif> elifs(Ts&&... es) {
  std::vector<Elif> out;
  (out.push_back(std::forward<Ts>(es)), ...);
  return out;
}
inline S if_(E cond, Spanned<Block> body, std::vector<Elif> elifs = {},
             std::optional<Spanned<Block>> else_body = std::nullopt) {
  Conditional c;
  c.if_branch = Spanned<IfBranch>{IfBranch{std::move(cond), std::move(body)}, {}};
  for (auto& e : elifs) {
    c.elif_branches.push_back(
        Spanned<ElifBranch>{ElifBranch{std::move(e.condition), std::move(e.body)}, {}});
  }
  // Passing block() still creates an else branch, with an empty body; only leaving the argument
  // out creates none.
  if (else_body) c.else_branch = Spanned<ElseBranch>{ElseBranch{std::move(*else_body)}, {}};
  return stmt(Statement{std::move(c)});
}

// One except clause for try_(). An empty var means that the exception is not bound to a name.
struct Handler {
  std::vector<std::string> types;
  std::optional<std::string> var;
  Spanned<Block> body;
};
template <typename... Hs>
S try_(Spanned<Block> body, Hs&&... hs) {
  std::vector<Handler> handlers;
  (handlers.push_back(std::forward<Hs>(hs)), ...);
  TryExcept t;
  t.try_block = std::move(body);
  // Clauses keep their order. Note that ExceptHandler takes the body before the variable, the
  // reverse of Handler.
  for (auto& h : handlers) {
    t.handlers.push_back(Spanned<ExceptHandler>{
        ExceptHandler{std::move(h.types), std::move(h.body), std::move(h.var)}, {}});
  }
  return stmt(Statement{std::move(t)});
}

// Only the inputs are filled in; the declaration's second list stays empty. The declaration has a
// span of its own, apart from the function's, which a test can set through node.io.span.
inline Spanned<FunctionDef> fn(std::string name, std::vector<std::string> inputs,
                               Spanned<Block> body) {
  return {FunctionDef{std::move(name), {IoDecl{std::move(inputs), {}}, {}}, std::move(body)}, {}};
}
// The order of the arguments is the order of the functions, and tests rely on it for their ids:
// the second one gets id 1.
template <typename... Ts>
Program program(Ts&&... fs) {
  Program p;
  (p.functions.push_back(std::forward<Ts>(fs)), ...);
  return p;
}

}  // namespace trelvon::vm_ast_old::build
