// Conversion of a decoded protobuf `trelvon.ast.Program` into the compiler's own tree.
//
//   auto program = trelvon::vm_ast_old_proto::convert(std::move(decoded));
//   if (!program) reply_error(program.error().message());
//
// The converter checks three things and nothing else: every required sub-message or oneof is
// present, every enum field holds a known number, and required enums are not left at zero.
// The first violation met in depth-first order ends the conversion; no partial tree is
// returned. Names, counts and every semantic rule are the compilation driver's.
//
// Pure and stateless: any number of conversions may run at once on different inputs. The
// input message is consumed (its strings and lists are moved into the tree).
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include <trelvon/proto/fwd.hpp>
#include <trelvon/vm_ast_old/ast.hpp>

namespace trelvon::vm_ast_old_proto {

// The first structural violation met: a missing required field (its path, "Message.field"),
// an enum number outside its table, or a required enum left at zero.
class ConvertError {
 public:
  enum class Kind { MissingRequiredField, InvalidEnumValue, UnspecifiedEnum };

  static ConvertError missing_required_field(const char* path) {
    return ConvertError(Kind::MissingRequiredField, path, 0);
  }
  static ConvertError invalid_enum_value(std::int32_t value, const char* enum_name) {
    return ConvertError(Kind::InvalidEnumValue, enum_name, value);
  }
  static ConvertError unspecified_enum(const char* enum_name) {
    return ConvertError(Kind::UnspecifiedEnum, enum_name, 0);
  }

  Kind kind() const { return kind_; }
  // The field path, or the enum's name.
  const char* name() const { return name_; }
  // The received number of an invalid enum value.
  std::int32_t value() const { return value_; }

  // "trelvon_proto::ast missing required field `FunctionDef.io`", ...
  std::string message() const;
  // "MissingRequiredField(\"FunctionDef.io\")", ...
  std::string debug() const;

 private:
  ConvertError(Kind kind, const char* name, std::int32_t value)
      : kind_(kind), name_(name), value_(value) {}
  Kind kind_;
  const char* name_;
  std::int32_t value_;
};

// Converts the whole program, consuming it.
[[nodiscard]] tl::expected<vm_ast_old::Program, ConvertError> convert(ast::Program&& program);

}  // namespace trelvon::vm_ast_old_proto
