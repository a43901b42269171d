/*
 * Words the kind of a JSON value for the invalid-type error that from_json builds. Both overloads
 * go to one template, because nlohmann's ordered and plain values are distinct types with the same
 * interface.
 */
#include <trelvon/ids/json.hpp>

#include <trelvon/debug_form/debug_form.hpp>

#include <fmt/format.h>

namespace trelvon::ids {

namespace {
template <typename Json>
std::string describe(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "unit value";
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned is read apart from signed, as values above the int64_t maximum fit only here.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_float: {
      std::string text = fmt::format("{}", v.template get<double>());
      // A whole double such as 5 prints as "5" and gets ".0" to tell it from an integer; the
      // letters in the set leave 1e+30, nan and inf unchanged.
      if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case nlohmann::json::value_t::string:
      return "string " + debug_form::quoted(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      // The value a failed non-throwing parse yields; it shares the wording of null.
      break;
  }
  return "unit value";
}
}  // namespace

std::string describe_json_value(const nlohmann::ordered_json& v) {
  return describe(v);
}
std::string describe_json_value(const nlohmann::json& v) {
  return describe(v);
}

}  // namespace trelvon::ids
