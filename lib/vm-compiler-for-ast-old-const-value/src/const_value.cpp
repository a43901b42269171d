/*
 * Gives a constant its debug text and its MessagePack form. Both debug and write dispatch on the
 * alternative held by the variant, while reading goes the other way: EnumCodec picks a row of
 * ConstValueTable, whose function reads the payload and wraps it. The table and the write visitor
 * must agree on variant names, or a written constant could not be read back.
 */
#include <trelvon/vm_compiler_for_ast_old_const_value/const_value.hpp>

#include <trelvon/debug_form/debug_form.hpp>

#include <fmt/format.h>

namespace trelvon::vm_compiler_for_ast_old_const_value {

std::string ConstValue::debug() const {
  // An alternative that no overload accepts fails to compile. The bool overload is an exact match,
  // so true is not taken for a number.
  struct Visitor {
    std::string operator()(std::int64_t v) const { return fmt::format("Int({})", v); }
    std::string operator()(double v) const { return fmt::format("Float({})", v); }
    std::string operator()(bool v) const { return v ? "Bool(true)" : "Bool(false)"; }
    std::string operator()(const std::string& v) const {
      return "String(" + debug_form::quoted(v) + ")";
    }
    std::string operator()(ConstNone) const { return "None"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace trelvon::vm_compiler_for_ast_old_const_value

namespace trelvon::msgpack {

namespace {
using T = vm_compiler_for_ast_old_const_value::ConstValue;

struct ConstValueTable {
  static constexpr std::string_view expecting = "enum ConstValue";
  // Row position is also the variant's index in stored data: 0x01 selects Float and 0x04 None.
  // Reordering rows would change the meaning of constants stored by index.
  static constexpr std::array<VariantDesc<T>, 5> variants{{
      {"Int", Shape::newtype,
       [](Reader& r) -> Result<T> { return read_i64(r).map([](std::int64_t v) { return T{v}; }); }},
      {"Float", Shape::newtype,
       [](Reader& r) -> Result<T> {
         // Accepts integers too, so payload 03 becomes 3.0, but refuses NaN and both infinities.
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
};
}  // namespace

Result<T> Codec<T>::read(Reader& r) {
  return EnumCodec<T, ConstValueTable>::read(r);
}

Result<T> Codec<T>::from_byte(std::uint8_t b) {
  return EnumCodec<T, ConstValueTable>::from_byte(b);
}

void Codec<T>::write(Writer& w, const T& c) {
  struct Visitor {
    Writer& w;
    void operator()(std::int64_t v) const {
      w.variant_header("Int");
      w.sint(v);
    }
    void operator()(double v) const {
      // The header goes first, then exactly one payload; None has no payload and is written as a
      // bare name.
      w.variant_header("Float");
      w.f64(v);
    }
    void operator()(bool v) const {
      w.variant_header("Bool");
      w.boolean(v);
    }
    void operator()(const std::string& v) const {
      w.variant_header("String");
      w.str(v);
    }
    void operator()(vm_compiler_for_ast_old_const_value::ConstNone) const {
      w.unit_variant("None");
    }
  };
  std::visit(Visitor{w}, c.value);
}

}  // namespace trelvon::msgpack
