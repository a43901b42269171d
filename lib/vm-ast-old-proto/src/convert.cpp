/*
 * Rebuilds a decoded protobuf program as the compiler's tree by recursive descent, and words the
 * errors that can stop it. Control enters at convert, goes through functions and blocks to
 * statements, and from there into expressions and calls, which refer back to each other as deeply
 * as the message nests. Each step returns either a finished node or the first error below it, and
 * TRELVON_CONVERT_TRY passes that error up unchanged. Strings are moved out of the message along
 * the way, so a message can be walked only once. The order of the checks decides which error is
 * reported when a message has several.
 */
#include <trelvon/vm_ast_old_proto/convert.hpp>

#include <utility>

#include <fmt/format.h>

#include <trelvon/proto/ast.pb.h>

namespace trelvon::vm_ast_old_proto {

namespace va = vm_ast_old;
namespace pb = ast;

// The last kind is worded after the switch, so every path returns a string. The number appears
// only for an invalid value: 7 received as a BinaryOperator reads as invalid value 7 for enum
// BinaryOperator.
std::string ConvertError::message() const {
  switch (kind_) {
    case Kind::MissingRequiredField:
      return fmt::format("trelvon_proto::ast missing required field `{}`", name_);
    case Kind::InvalidEnumValue:
      return fmt::format("trelvon_proto::ast contains invalid value `{}` for enum `{}`", value_,
                         name_);
    case Kind::UnspecifiedEnum:
      break;
  }
  return fmt::format("trelvon_proto::ast contains unspecified value for required enum `{}`", name_);
}

// Mirrors message() in a constructor-like form. An invalid value puts the number before the name,
// as in InvalidEnumValue(7, "BinaryOperator"), and the other two kinds carry the name alone.
std::string ConvertError::debug() const {
  switch (kind_) {
    case Kind::MissingRequiredField:
      return fmt::format("MissingRequiredField(\"{}\")", name_);
    case Kind::InvalidEnumValue:
      return fmt::format("InvalidEnumValue({}, \"{}\")", value_, name_);
    case Kind::UnspecifiedEnum:
      break;
  }
  return fmt::format("UnspecifiedEnum(\"{}\")", name_);
}

namespace {

template <typename T>
using Result = tl::expected<T, ConvertError>;

// Returns the bare unexpected, not a Result, so one helper serves functions with different result
// types. The error keeps the pointer and not a copy of the text, so the path must outlive it; the
// callers here pass string literals.
tl::unexpected<ConvertError> missing(const char* path) {
  return tl::unexpected(ConvertError::missing_required_field(path));
}

// Evaluates expr once, then either returns its error from the enclosing function or declares var
// holding the value. Wrapping the error anew lets a failed Result of one node type leave a
// function that returns another. The expansion is several statements and declares two names, so it
// needs a braced scope: inside a switch each case that uses it has its own braces, since jumping
// past these declarations would not compile.
#define TRELVON_CONVERT_TRY(var, expr)                      \
  auto var##_result = (expr);                               \
  if (!var##_result) {                                      \
    return tl::unexpected(std::move(var##_result).error()); \
  }                                                         \
  auto var = std::move(*var##_result)

// A missing span is not an error and gives a value-initialized Span. Callers pass the sub-message
// even when it is absent, which works because a protobuf getter then returns the default instance;
// the flag is what tells absence from a span that holds zeros.
va::Span span_of(bool present, const pb::Span& s) {
  if (!present) return {};
  return va::Span{s.start_line(), s.start_col(), s.end_line(), s.end_col()};
}

// Moves each string and keeps the order, duplicates and empty strings. The source list keeps its
// length but its strings are left in a moved-from state, so it must not be read again.
std::vector<std::string> take_strings(google::protobuf::RepeatedPtrField<std::string>* list) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(list->size()));
  for (auto& s : *list) out.push_back(std::move(s));
  return out;
}

// The stateless implementer: one conversion per message type, depth first, each required
// part checked in the documented order.
class Converter {
 public:
  // Functions keep their message order, and the first one that fails ends the whole conversion. A
  // program without functions gives an empty tree and no error.
  Result<va::Program> program(pb::Program& m) {
    va::Program out;
    out.functions.reserve(static_cast<std::size_t>(m.functions_size()));
    for (auto& f : *m.mutable_functions()) {
      TRELVON_CONVERT_TRY(def, function_def(f));
      out.functions.push_back(
          va::Spanned<va::FunctionDef>{std::move(def), span_of(f.has_span(), f.span())});
    }
    return out;
  }

 private:
  // Both parts are tested for presence before either is converted. With both missing the error
  // names FunctionDef.io, and a missing body is reported without any statement being looked at.
  // The io lists hold plain strings, so converting them cannot fail.
  Result<va::FunctionDef> function_def(pb::FunctionDef& m) {
    if (!m.has_io()) return missing("FunctionDef.io");
    if (!m.has_body()) return missing("FunctionDef.body");
    auto& io = *m.mutable_io();
    va::Spanned<va::IoDecl> io_out{
        va::IoDecl{take_strings(io.mutable_inputs()), take_strings(io.mutable_outputs())},
        span_of(io.has_span(), io.span())};
    TRELVON_CONVERT_TRY(body, block(*m.mutable_body()));
    return va::FunctionDef{std::move(*m.mutable_name()), std::move(io_out), std::move(body)};
  }

  // An empty block is accepted and stays empty. The span of each statement is read after its
  // content has been consumed, which works because conversion moves out strings and leaves spans
  // alone.
  Result<va::SpannedBlock> block(pb::Block& m) {
    va::Block out;
    out.statements.reserve(static_cast<std::size_t>(m.statements_size()));
    for (auto& s : *m.mutable_statements()) {
      TRELVON_CONVERT_TRY(st, statement(s));
      out.statements.push_back(
          va::Spanned<va::Statement>{std::move(st), span_of(s.has_span(), s.span())});
    }
    return va::SpannedBlock{std::move(out), span_of(m.has_span(), m.span())};
  }

  // Takes a pointer so that absence can be passed in. Callers test the has_ method before calling
  // the mutable_ one, because in protobuf mutable_ creates an empty message where none was set,
  // and a missing body would then pass as an empty block.
  Result<va::SpannedBlock> required_block(pb::Block* m, const char* path) {
    // Null when the message is absent.
    if (m == nullptr) return missing(path);
    return block(*m);
  }

  Result<va::SpannedExpr> required_expr(pb::Expr* m, const char* path) {
    // Null when the message is absent.
    if (m == nullptr) return missing(path);
    return spanned_expr(*m);
  }

  // Used where an expression sits inside another expression node, which owns it through a pointer.
  // The box is allocated only after the conversion has succeeded, so a failure leaves nothing to
  // release.
  Result<va::ExprBox> required_expr_box(pb::Expr* m, const char* path) {
    // Null when the message is absent.
    if (m == nullptr) return missing(path);
    TRELVON_CONVERT_TRY(e, spanned_expr(*m));
    return std::make_unique<va::SpannedExpr>(std::move(e));
  }

  Result<va::Statement> statement(pb::Statement& m) {
    using K = pb::Statement;
    // Chooses by which member of the oneof is set, so the mutable_ calls in each case reach an
    // existing message and do not switch the oneof. An unset kind leaves the switch and becomes
    // the Statement.kind error; the switch has no default, which lets compiler warnings point at a
    // newly added kind.
    switch (m.kind_case()) {
      case K::kAssignment: {
        auto& a = *m.mutable_assignment();
        TRELVON_CONVERT_TRY(
            value, required_expr(a.has_value() ? a.mutable_value() : nullptr, "Assignment.value"));
        return va::Statement{va::Assignment{take_strings(a.mutable_targets()), std::move(value)}};
      }
      case K::kActionCall: {
        TRELVON_CONVERT_TRY(call, action_call(*m.mutable_action_call()));
        return va::Statement{std::move(call)};
      }
      case K::kSpreadAction: {
        auto& s = *m.mutable_spread_action();
        // The collection is converted in full before the action is looked at. If both are missing
        // the error is SpreadAction.collection, and a fault deep inside the collection also comes
        // before a missing action.
        TRELVON_CONVERT_TRY(collection,
                            required_expr(s.has_collection() ? s.mutable_collection() : nullptr,
                                          "SpreadAction.collection"));
        if (!s.has_action()) return missing("SpreadAction.action");
        TRELVON_CONVERT_TRY(action, action_call(*s.mutable_action()));
        return va::Statement{va::SpreadAction{std::move(collection),
                                              std::move(*s.mutable_loop_var()), std::move(action)}};
      }
      case K::kParallelBlock: {
        // An empty list of calls is accepted here and gives a block with no calls.
        TRELVON_CONVERT_TRY(calls, call_list(*m.mutable_parallel_block()->mutable_calls()));
        return va::Statement{va::ParallelBlock{std::move(calls)}};
      }
      case K::kForLoop: {
        auto& f = *m.mutable_for_loop();
        TRELVON_CONVERT_TRY(
            iterable,
            required_expr(f.has_iterable() ? f.mutable_iterable() : nullptr, "ForLoop.iterable"));
        TRELVON_CONVERT_TRY(body,
                            required_block(f.has_block_body() ? f.mutable_block_body() : nullptr,
                                           "ForLoop.block_body"));
        // The loop variables are taken last because they cannot fail; an empty list of them passes
        // through unchanged.
        return va::Statement{
            va::ForLoop{take_strings(f.mutable_loop_vars()), std::move(iterable), std::move(body)}};
      }
      case K::kWhileLoop: {
        auto& w = *m.mutable_while_loop();
        TRELVON_CONVERT_TRY(cond, required_expr(w.has_condition() ? w.mutable_condition() : nullptr,
                                                "WhileLoop.condition"));
        TRELVON_CONVERT_TRY(body,
                            required_block(w.has_block_body() ? w.mutable_block_body() : nullptr,
                                           "WhileLoop.block_body"));
        return va::Statement{va::WhileLoop{std::move(cond), std::move(body)}};
      }
      case K::kConditional:
        return conditional(*m.mutable_conditional());
      case K::kTryExcept:
        return try_except(*m.mutable_try_except());
      case K::kReturnStmt: {
        auto& r = *m.mutable_return_stmt();
        va::ReturnStmt out;
        // A return without a value is legal and leaves out.value at its default. A value that is
        // present must still convert, or the whole statement fails.
        if (r.has_value()) {
          TRELVON_CONVERT_TRY(value, spanned_expr(*r.mutable_value()));
          out.value = std::move(value);
        }
        return va::Statement{std::move(out)};
      }
      case K::kExprStmt: {
        auto& e = *m.mutable_expr_stmt();
        TRELVON_CONVERT_TRY(
            expr, required_expr(e.has_expr() ? e.mutable_expr() : nullptr, "ExprStmt.expr"));
        return va::Statement{va::ExprStmt{std::move(expr)}};
      }
      case K::kBreakStmt:
        return va::Statement{va::BreakStmt{}};
      case K::kContinueStmt:
        return va::Statement{va::ContinueStmt{}};
      case K::kSleepStmt: {
        auto& s = *m.mutable_sleep_stmt();
        TRELVON_CONVERT_TRY(
            duration,
            required_expr(s.has_duration() ? s.mutable_duration() : nullptr, "SleepStmt.duration"));
        return va::Statement{va::SleepStmt{std::move(duration)}};
      }
      case K::KIND_NOT_SET:
        break;
    }
    return missing("Statement.kind");
  }

  Result<va::Statement> conditional(pb::Conditional& m) {
    va::Conditional out;
    // The elif branches are converted before the if branch.
    out.elif_branches.reserve(static_cast<std::size_t>(m.elif_branches_size()));
    // A fault in an elif hides one in the if branch: when an elif has no condition and the if
    // branch is missing too, the error is ElifBranch.condition. Within each branch the condition
    // comes before the body.
    for (auto& e : *m.mutable_elif_branches()) {
      TRELVON_CONVERT_TRY(cond, required_expr(e.has_condition() ? e.mutable_condition() : nullptr,
                                              "ElifBranch.condition"));
      TRELVON_CONVERT_TRY(body,
                          required_block(e.has_block_body() ? e.mutable_block_body() : nullptr,
                                         "ElifBranch.block_body"));
      out.elif_branches.push_back(va::Spanned<va::ElifBranch>{
          va::ElifBranch{std::move(cond), std::move(body)}, span_of(e.has_span(), e.span())});
    }
    if (!m.has_if_branch()) return missing("Conditional.if_branch");
    auto& i = *m.mutable_if_branch();
    TRELVON_CONVERT_TRY(cond, required_expr(i.has_condition() ? i.mutable_condition() : nullptr,
                                            "IfBranch.condition"));
    TRELVON_CONVERT_TRY(body, required_block(i.has_block_body() ? i.mutable_block_body() : nullptr,
                                             "IfBranch.block_body"));
    out.if_branch = va::Spanned<va::IfBranch>{va::IfBranch{std::move(cond), std::move(body)},
                                              span_of(i.has_span(), i.span())};
    // The else branch may be absent, but once present it must have a body. An else message with
    // nothing in it is therefore an ElseBranch.block_body error and not a conditional without an
    // else.
    if (m.has_else_branch()) {
      auto& e = *m.mutable_else_branch();
      TRELVON_CONVERT_TRY(else_body,
                          required_block(e.has_block_body() ? e.mutable_block_body() : nullptr,
                                         "ElseBranch.block_body"));
      out.else_branch = va::Spanned<va::ElseBranch>{va::ElseBranch{std::move(else_body)},
                                                    span_of(e.has_span(), e.span())};
    }
    return va::Statement{std::move(out)};
  }

  Result<va::Statement> try_except(pb::TryExcept& m) {
    std::vector<va::Spanned<va::ExceptHandler>> handlers;
    handlers.reserve(static_cast<std::size_t>(m.handlers_size()));
    // Handlers are converted before the try block, although they follow it in the finished node.
    // If a handler lacks its body and the try block is missing as well, the error is
    // ExceptHandler.block_body. An empty list of handlers is accepted.
    for (auto& h : *m.mutable_handlers()) {
      TRELVON_CONVERT_TRY(body,
                          required_block(h.has_block_body() ? h.mutable_block_body() : nullptr,
                                         "ExceptHandler.block_body"));
      std::optional<std::string> var;
      // Presence is tracked apart from content: an absent variable gives no value, while one set
      // to an empty string gives a present, empty name.
      if (h.has_exception_var()) var = std::move(*h.mutable_exception_var());
      handlers.push_back(va::Spanned<va::ExceptHandler>{
          va::ExceptHandler{take_strings(h.mutable_exception_types()), std::move(body),
                            std::move(var)},
          span_of(h.has_span(), h.span())});
    }
    TRELVON_CONVERT_TRY(
        try_block,
        required_block(m.has_try_block() ? m.mutable_try_block() : nullptr, "TryExcept.try_block"));
    return va::Statement{va::TryExcept{std::move(try_block), std::move(handlers)}};
  }

  // The content goes first and the span is read from the same message afterwards. Expressions held
  // by other nodes pass through here, directly or through the required_ helpers, so each gets its
  // own span.
  Result<va::SpannedExpr> spanned_expr(pb::Expr& m) {
    TRELVON_CONVERT_TRY(e, expr(m));
    return va::SpannedExpr{std::move(e), span_of(m.has_span(), m.span())};
  }

  Result<std::vector<va::SpannedExpr>> expr_list(
      google::protobuf::RepeatedPtrField<pb::Expr>& list) {
    std::vector<va::SpannedExpr> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (auto& e : list) {
      TRELVON_CONVERT_TRY(x, spanned_expr(e));
      out.push_back(std::move(x));
    }
    return out;
  }

  // Works on the raw number because an enum field in a protobuf message can hold a number that has
  // no name. Zero is reported as unspecified, and numbers outside the table as invalid. The table
  // has gaps, so 7 to 9, 18 and 19 are invalid even though larger numbers are known.
  static Result<va::BinaryOpKind> binary_operator(std::int32_t n) {
    using B = va::BinaryOpKind;
    switch (n) {
      case 0:
        return tl::unexpected(ConvertError::unspecified_enum("BinaryOperator"));
      case 1:
        return B::Add;
      case 2:
        return B::Sub;
      case 3:
        return B::Mul;
      case 4:
        return B::Div;
      case 5:
        return B::FloorDiv;
      case 6:
        return B::Mod;
      case 10:
        return B::Eq;
      case 11:
        return B::Ne;
      case 12:
        return B::Lt;
      case 13:
        return B::Le;
      case 14:
        return B::Gt;
      case 15:
        return B::Ge;
      case 16:
        return B::In;
      case 17:
        return B::NotIn;
      case 20:
        return B::And;
      case 21:
        return B::Or;
      default:
        return tl::unexpected(ConvertError::invalid_enum_value(n, "BinaryOperator"));
    }
  }

  // Follows the same rule as binary_operator: 0 is unspecified, 1 and 2 are known, and other
  // numbers such as 3 or -1 are reported as invalid with the number received.
  static Result<va::UnaryOpKind> unary_operator(std::int32_t n) {
    switch (n) {
      case 0:
        return tl::unexpected(ConvertError::unspecified_enum("UnaryOperator"));
      case 1:
        return va::UnaryOpKind::Neg;
      case 2:
        return va::UnaryOpKind::Not;
      default:
        return tl::unexpected(ConvertError::invalid_enum_value(n, "UnaryOperator"));
    }
  }

  Result<va::Expr> expr(pb::Expr& m) {
    using K = pb::Expr;
    // Has the same shape as statement(): the oneof picks the case, and an unset kind ends in the
    // Expr.kind error after the switch. Operands go through required_expr_box, which comes back
    // here, so the recursion is as deep as the expression is nested.
    switch (m.kind_case()) {
      case K::kLiteral: {
        auto& l = *m.mutable_literal();
        using L = pb::Literal;
        switch (l.value_case()) {
          case L::kIntValue:
            // The explicit std::int64_t fixes the type handed to LiteralValue, which is also built
            // from floating-point, string and bool values, so an integer cannot end up as one of
            // those.
            return va::Expr{va::Literal{va::LiteralValue{std::int64_t{l.int_value()}}}};
          case L::kFloatValue:
            return va::Expr{va::Literal{va::LiteralValue{l.float_value()}}};
          case L::kStringValue:
            return va::Expr{va::Literal{va::LiteralValue{std::move(*l.mutable_string_value())}}};
          case L::kBoolValue:
            return va::Expr{va::Literal{va::LiteralValue{l.bool_value()}}};
          // Only the choice of this member counts. The value it carries is not read, so the
          // literal becomes None whatever that value is.
          case L::kIsNone:
            return va::Expr{va::Literal{va::LiteralValue{va::LiteralValue::None{}}}};
          // This break leaves the inner switch only, so an empty literal reaches the Literal.value
          // error and not the Expr.kind one.
          case L::VALUE_NOT_SET:
            break;
        }
        return missing("Literal.value");
      }
      case K::kVariable:
        return va::Expr{va::Variable{std::move(*m.mutable_variable()->mutable_name())}};
      case K::kBinaryOp: {
        auto& b = *m.mutable_binary_op();
        TRELVON_CONVERT_TRY(
            left, required_expr_box(b.has_left() ? b.mutable_left() : nullptr, "BinaryOp.left"));
        // The operator is checked between the operands. With a good left side, operator 0 and no
        // right side, the error is the unspecified BinaryOperator and not BinaryOp.right.
        TRELVON_CONVERT_TRY(op, binary_operator(static_cast<std::int32_t>(b.op())));
        TRELVON_CONVERT_TRY(right, required_expr_box(b.has_right() ? b.mutable_right() : nullptr,
                                                     "BinaryOp.right"));
        return va::Expr{va::BinaryOp{std::move(left), op, std::move(right)}};
      }
      case K::kUnaryOp: {
        auto& u = *m.mutable_unary_op();
        // Here the operator comes before the only operand, so a bad number is reported without the
        // operand being visited.
        TRELVON_CONVERT_TRY(op, unary_operator(static_cast<std::int32_t>(u.op())));
        TRELVON_CONVERT_TRY(
            operand,
            required_expr_box(u.has_operand() ? u.mutable_operand() : nullptr, "UnaryOp.operand"));
        return va::Expr{va::UnaryOp{op, std::move(operand)}};
      }
      case K::kListExpr: {
        TRELVON_CONVERT_TRY(elements, expr_list(*m.mutable_list_expr()->mutable_elements()));
        return va::Expr{va::ListExpr{std::move(elements)}};
      }
      case K::kDictExpr: {
        va::DictExpr out;
        auto& entries = *m.mutable_dict_expr()->mutable_entries();
        out.entries.reserve(static_cast<std::size_t>(entries.size()));
        // Entries stay a list in message order, and equal keys are kept as separate entries. In
        // each entry the key is checked before the value.
        for (auto& e : entries) {
          TRELVON_CONVERT_TRY(
              key, required_expr_box(e.has_key() ? e.mutable_key() : nullptr, "DictEntry.key"));
          TRELVON_CONVERT_TRY(value, required_expr_box(e.has_value() ? e.mutable_value() : nullptr,
                                                       "DictEntry.value"));
          out.entries.push_back(va::DictEntry{std::move(key), std::move(value)});
        }
        return va::Expr{std::move(out)};
      }
      case K::kIndexAccess: {
        auto& i = *m.mutable_index_access();
        TRELVON_CONVERT_TRY(object, required_expr_box(i.has_object() ? i.mutable_object() : nullptr,
                                                      "IndexAccess.object"));
        TRELVON_CONVERT_TRY(index, required_expr_box(i.has_index() ? i.mutable_index() : nullptr,
                                                     "IndexAccess.index"));
        return va::Expr{va::IndexAccess{std::move(object), std::move(index)}};
      }
      case K::kDotAccess: {
        auto& d = *m.mutable_dot_access();
        TRELVON_CONVERT_TRY(object, required_expr_box(d.has_object() ? d.mutable_object() : nullptr,
                                                      "DotAccess.object"));
        // The attribute is a plain string with no presence check, so an empty one goes into the
        // tree as it is.
        return va::Expr{va::DotAccess{std::move(object), std::move(*d.mutable_attribute())}};
      }
      case K::kFunctionCall: {
        TRELVON_CONVERT_TRY(call, function_call(*m.mutable_function_call()));
        return va::Expr{std::move(call)};
      }
      case K::kActionCall: {
        TRELVON_CONVERT_TRY(call, action_call(*m.mutable_action_call()));
        return va::Expr{std::move(call)};
      }
      case K::kParallelExpr: {
        TRELVON_CONVERT_TRY(calls, call_list(*m.mutable_parallel_expr()->mutable_calls()));
        return va::Expr{va::ParallelExpr{std::move(calls)}};
      }
      case K::kSpreadExpr: {
        auto& s = *m.mutable_spread_expr();
        TRELVON_CONVERT_TRY(collection,
                            required_expr_box(s.has_collection() ? s.mutable_collection() : nullptr,
                                              "SpreadExpr.collection"));
        if (!s.has_call()) return missing("SpreadExpr.call");
        // The call is boxed because it can itself hold expressions, in its arguments, and is here
        // owned by one. As in the statement form, the collection is converted before the call is
        // tested for presence.
        TRELVON_CONVERT_TRY(c, call(*s.mutable_call()));
        return va::Expr{va::SpreadExpr{std::move(collection), std::move(*s.mutable_loop_var()),
                                       std::make_unique<va::Call>(std::move(c))}};
      }
      case K::KIND_NOT_SET:
        break;
    }
    return missing("Expr.kind");
  }

  // Keeps the order of the list and any repeated names. Only a missing value is an error; the name
  // is moved out after its value has converted.
  Result<std::vector<va::Kwarg>> kwargs(google::protobuf::RepeatedPtrField<pb::Kwarg>& list) {
    std::vector<va::Kwarg> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (auto& k : list) {
      TRELVON_CONVERT_TRY(
          value, required_expr(k.has_value() ? k.mutable_value() : nullptr, "Kwarg.value"));
      out.push_back(va::Kwarg{std::move(*k.mutable_name()), std::move(value)});
    }
    return out;
  }

  Result<va::FunctionCall> function_call(pb::FunctionCall& m) {
    TRELVON_CONVERT_TRY(args, expr_list(*m.mutable_args()));
    TRELVON_CONVERT_TRY(kw, kwargs(*m.mutable_kwargs()));
    std::optional<va::GlobalFunction> global;
    // Zero is accepted here, unlike for the operators: it means the call names no global function,
    // and global stays empty. A number such as 5 is invalid. The check comes after the arguments,
    // so a fault inside an argument is reported first. Declaring n in the switch condition keeps
    // it in scope for the default case, which reports it.
    switch (const auto n = static_cast<std::int32_t>(m.global_function())) {
      case 0:
        break;
      case 1:
        global = va::GlobalFunction::Range;
        break;
      case 2:
        global = va::GlobalFunction::Len;
        break;
      case 3:
        global = va::GlobalFunction::Enumerate;
        break;
      case 4:
        global = va::GlobalFunction::IsException;
        break;
      default:
        return tl::unexpected(ConvertError::invalid_enum_value(n, "GlobalFunction"));
    }
    return va::FunctionCall{std::move(*m.mutable_name()), std::move(args), std::move(kw), global};
  }

  // Serves action calls met as statements, as expressions, inside spreads and in parallel lists.
  // Keyword arguments come first, then the policies in message order; several brackets of the same
  // kind are all kept and none are merged.
  Result<va::ActionCall> action_call(pb::ActionCall& m) {
    TRELVON_CONVERT_TRY(kw, kwargs(*m.mutable_kwargs()));
    std::vector<va::PolicyBracket> policies;
    policies.reserve(static_cast<std::size_t>(m.policies_size()));
    for (auto& p : *m.mutable_policies()) {
      using K = pb::PolicyBracket;
      switch (p.kind_case()) {
        case K::kRetryPolicy: {
          auto& r = *p.mutable_retry_policy();
          va::RetryPolicy out{take_strings(r.mutable_exception_types()), r.max_retries(),
                              std::nullopt};
          // An absent backoff stays nullopt, which differs from a backoff of 0 seconds: that one
          // gives a present Duration holding 0.
          if (r.has_backoff()) out.backoff = va::Duration{r.backoff().seconds()};
          policies.push_back(va::PolicyBracket{std::move(out)});
          break;
        }
        case K::kTimeoutPolicy: {
          auto& t = p.timeout_policy();
          // The timeout is required, unlike the backoff above, because a bracket without it would
          // say nothing. Its number of seconds is copied without a range check.
          if (!t.has_timeout()) return missing("TimeoutPolicy.timeout");
          policies.push_back(
              va::PolicyBracket{va::TimeoutPolicy{va::Duration{t.timeout().seconds()}}});
          break;
        }
        case K::KIND_NOT_SET:
          // Returns from the whole function, so one empty bracket rejects the call together with
          // the policies already collected.
          return missing("PolicyBracket.kind");
      }
    }
    std::optional<std::string> module;
    // An absent module name stays nullopt, while one that is set but empty gives a present empty
    // string.
    if (m.has_module_name()) module = std::move(*m.mutable_module_name());
    return va::ActionCall{std::move(*m.mutable_action_name()), std::move(kw), std::move(policies),
                          std::move(module)};
  }

  // Accepts only the two kinds that can be called, which is narrower than an expression. A literal
  // or a variable therefore cannot stand in a spread or a parallel list.
  Result<va::Call> call(pb::Call& m) {
    using K = pb::Call;
    switch (m.kind_case()) {
      case K::kActionCall: {
        TRELVON_CONVERT_TRY(c, action_call(*m.mutable_action_call()));
        return va::Call{std::move(c)};
      }
      case K::kFunctionCall: {
        TRELVON_CONVERT_TRY(c, function_call(*m.mutable_function_call()));
        return va::Call{std::move(c)};
      }
      case K::KIND_NOT_SET:
        break;
    }
    return missing("Call.kind");
  }

  // Shared by the parallel statement and the parallel expression. The order of the calls is kept,
  // and the first bad call discards those already converted.
  Result<std::vector<va::Call>> call_list(google::protobuf::RepeatedPtrField<pb::Call>& list) {
    std::vector<va::Call> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (auto& c : list) {
      TRELVON_CONVERT_TRY(x, call(c));
      out.push_back(std::move(x));
    }
    return out;
  }
};

}  // namespace

tl::expected<va::Program, ConvertError> convert(pb::Program&& program) {
  // Moving into a local makes the input consumed on failure as well as on success, so callers must
  // not read their message after either. The walk needs a message it can modify, and whatever is
  // left of this one is destroyed on return.
  pb::Program owned = std::move(program);
  return Converter{}.program(owned);
}

}  // namespace trelvon::vm_ast_old_proto
