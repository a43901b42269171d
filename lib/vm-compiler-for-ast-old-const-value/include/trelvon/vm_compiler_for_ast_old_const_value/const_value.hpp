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
// Written as {"Int": 42}, {"Float": 1.5}, {"Bool": true}, {"String": "ab"} or "None"; a Float
// must be finite.
TRELVON_MSGPACK_DECLARE_CODEC(vm_compiler_for_ast_old_const_value::ConstValue)
}  // namespace trelvon::msgpack
