#include <trelvon/vm_compiler_for_ast_old_const_value/const_value.hpp>

#include <trelvon/debug_form/debug_form.hpp>

#include <fmt/format.h>

namespace trelvon::vm_compiler_for_ast_old_const_value {

std::string ConstValue::debug() const {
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

void Codec<vm_compiler_for_ast_old_const_value::ConstValue>::write(Writer& w, const T& c) {
  struct Visitor {
    Writer& w;
    void operator()(std::int64_t v) const {
      w.variant_header("Int");
      w.sint(v);
    }
    void operator()(double v) const {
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
