// Operator kinds and operand records of the pure instruction set.
//
//   text(BinaryOpKind::NotIn);          // "not in"   (messages of value operations)
//   debug_name(BinaryOpKind::NotIn);    // "NotIn"    (trace output)
//   BinaryOp{RegisterId{3}, RegisterId{1}, RegisterId{2}}.debug();  // BinaryOp { dst: r3, a: r1,
//   b: r2 }
//
// Kinds are stored as their variant name (a8 "FloorDiv"); operand records as arrays of register
// numbers. Plain values; any thread.
#pragma once

#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_bytecode_core/ids.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::vm_instructions_pureset {

enum class BinaryOpKind : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  FloorDiv,
  Mod,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  In,
  NotIn,
  And,
  Or,
};
enum class UnaryOpKind : std::uint8_t { Neg, Not };

// The operator as the value operations print it: "+", "//", "not in", "-" (Sub and Neg), ...
[[nodiscard]] std::string_view text(BinaryOpKind kind);
[[nodiscard]] std::string_view text(UnaryOpKind kind);
// The variant name: "Add", "NotIn", "Neg", ...
[[nodiscard]] std::string_view debug_name(BinaryOpKind kind);
[[nodiscard]] std::string_view debug_name(UnaryOpKind kind);

inline constexpr std::array<std::string_view, 16> binary_op_kind_names{
    "Add", "Sub", "Mul", "Div", "FloorDiv", "Mod",   "Eq",  "Ne",
    "Lt",  "Le",  "Gt",  "Ge",  "In",       "NotIn", "And", "Or"};
inline constexpr std::array<std::string_view, 2> unary_op_kind_names{"Neg", "Not"};

using vm_bytecode_core::RegisterId;

struct UnaryOp {
  RegisterId dst;
  RegisterId src;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const UnaryOp&, const UnaryOp&) = default;
};

struct BinaryOp {
  RegisterId dst;
  RegisterId a;
  RegisterId b;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const BinaryOp&, const BinaryOp&) = default;
};

struct DictEntry {
  RegisterId key;
  RegisterId value;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const DictEntry&, const DictEntry&) = default;
};

}  // namespace trelvon::vm_instructions_pureset

namespace trelvon::msgpack {
template <>
struct Codec<vm_instructions_pureset::BinaryOpKind>
    : UnitEnumCodec<vm_instructions_pureset::BinaryOpKind> {
  static constexpr std::string_view expecting = "enum BinaryOpKind";
  static constexpr const auto& names = vm_instructions_pureset::binary_op_kind_names;
};
template <>
struct Codec<vm_instructions_pureset::UnaryOpKind>
    : UnitEnumCodec<vm_instructions_pureset::UnaryOpKind> {
  static constexpr std::string_view expecting = "enum UnaryOpKind";
  static constexpr const auto& names = vm_instructions_pureset::unary_op_kind_names;
};
template <>
struct Codec<vm_instructions_pureset::UnaryOp> : RecordCodec<vm_instructions_pureset::UnaryOp> {
  using T = vm_instructions_pureset::UnaryOp;
  static constexpr RecordText text{"struct UnaryOp", "struct UnaryOp with 2 elements"};
  static constexpr std::array fields{field<&T::dst>("dst"), field<&T::src>("src")};
};
template <>
struct Codec<vm_instructions_pureset::BinaryOp> : RecordCodec<vm_instructions_pureset::BinaryOp> {
  using T = vm_instructions_pureset::BinaryOp;
  static constexpr RecordText text{"struct BinaryOp", "struct BinaryOp with 3 elements"};
  static constexpr std::array fields{field<&T::dst>("dst"), field<&T::a>("a"), field<&T::b>("b")};
};
template <>
struct Codec<vm_instructions_pureset::DictEntry> : RecordCodec<vm_instructions_pureset::DictEntry> {
  using T = vm_instructions_pureset::DictEntry;
  static constexpr RecordText text{"struct DictEntry", "struct DictEntry with 2 elements"};
  static constexpr std::array fields{field<&T::key>("key"), field<&T::value>("value")};
};
}  // namespace trelvon::msgpack
