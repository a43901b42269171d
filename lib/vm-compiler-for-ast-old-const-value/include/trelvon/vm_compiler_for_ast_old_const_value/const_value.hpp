// ConstValue: the constant of a `LoadConst` instruction.
//
//   ConstValue c{std::int64_t{42}};
//   c.debug();                 // Int(42)
//   msgpack::encode(c);        // 81 a3 "Int" 2a
//   msgpack::encode(ConstValue{ConstNone{}});   // a4 "None"
//
// Five variants in this order: Int (i64), Float (a double that is never NaN nor infinite; the
// reader refuses them and makers of constants must keep to it), Bool, String, None. Immutable
// once built; any thread.
#pragma once

#include <trelvon/msgpack/codec.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace trelvon::vm_compiler_for_ast_old_const_value {

struct ConstNone {
  friend bool operator==(const ConstNone&, const ConstNone&) = default;
};

struct ConstValue {
  std::variant<std::int64_t, double, bool, std::string, ConstNone> value;

  // Int(42), Float(1.5), Bool(true), String("ab"), None.
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const ConstValue&, const ConstValue&) = default;
};

}  // namespace trelvon::vm_compiler_for_ast_old_const_value

namespace trelvon::msgpack {
template <>
struct Codec<vm_compiler_for_ast_old_const_value::ConstValue>
    : EnumCodec<vm_compiler_for_ast_old_const_value::ConstValue> {
  using T = vm_compiler_for_ast_old_const_value::ConstValue;
  static constexpr std::string_view expecting = "enum ConstValue";
  static constexpr std::array<VariantDesc<T>, 5> variants{{
      {"Int", Shape::newtype,
       [](Reader& r) -> Result<T> { return read_i64(r).map([](std::int64_t v) { return T{v}; }); }},
      {"Float", Shape::newtype,
       [](Reader& r) -> Result<T> {
         return read_finite_number(r).map([](double v) { return T{v}; });
       }},
      {"Bool", Shape::newtype,
       [](Reader& r) -> Result<T> { return read_bool(r).map([](bool v) { return T{v}; }); }},
      {"String", Shape::newtype,
       [](Reader& r) -> Result<T> {
         return read_string(r).map([](std::string v) { return T{std::move(v)}; });
       }},
      {"None", Shape::unit,
       [](Reader&) -> Result<T> { return T{vm_compiler_for_ast_old_const_value::ConstNone{}}; }},
  }};
  static void write(Writer& w, const T& c);
};
}  // namespace trelvon::msgpack
