/*
 * Gives operator kinds their spelling and their name, and renders the operand records as one-line
 * text; kinds are looked up by the enumerator's numeric value.
 */
#include <trelvon/vm_instructions_pureset/operators.hpp>

namespace trelvon::vm_instructions_pureset {

std::string_view text(BinaryOpKind kind) {
  // Indexed by the enumerator's number, so the order must match the enum: FloorDiv is 4 and gives
  // "//". A new kind needs its text at the same position.
  static constexpr std::array<std::string_view, 16> texts{
      "+", "-", "*", "/", "//", "%", "==", "!=", "<", "<=", ">", ">=", "in", "not in", "and", "or"};
  return texts[static_cast<std::size_t>(kind)];
}

std::string_view text(UnaryOpKind kind) {
  return kind == UnaryOpKind::Neg ? "-" : "not";
}

std::string_view debug_name(BinaryOpKind kind) {
  return binary_op_kind_names[static_cast<std::size_t>(kind)];
}

std::string_view debug_name(UnaryOpKind kind) {
  return unary_op_kind_names[static_cast<std::size_t>(kind)];
}

std::string UnaryOp::debug() const {
  return "UnaryOp { dst: " + dst.debug() + ", src: " + src.debug() + " }";
}

std::string BinaryOp::debug() const {
  return "BinaryOp { dst: " + dst.debug() + ", a: " + a.debug() + ", b: " + b.debug() + " }";
}

std::string DictEntry::debug() const {
  return "DictEntry { key: " + key.debug() + ", value: " + value.debug() + " }";
}

}  // namespace trelvon::vm_instructions_pureset
