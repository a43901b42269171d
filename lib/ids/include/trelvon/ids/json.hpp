// JSON and HTTP-path forms of InstanceId and NodeId (observability payloads, HTTP responses and
// paths).
//
//   nlohmann::ordered_json j = instance_id;               // "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3"
//   auto id = ids::from_json<InstanceId>(j);               // expected<InstanceId, IdTextError>
//   auto from_path = ids::from_path_text<NodeId>("0a1b...");
#pragma once

#include <trelvon/ids/ids.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace trelvon::ids {

template <typename Tag>
concept JsonIdTag = std::same_as<Tag, InstanceTag> || std::same_as<Tag, NodeTag>;

// Why a JSON value or path text is not an identifier:
//   "UUID parsing failed: {parser error}"                      malformed text
//   "invalid type: {found}, expected a formatted UUID string"  a JSON value that is not a string
//   "nil uuid is not allowed in IDs"                           the nil UUID
struct IdTextError {
  std::string text;
  [[nodiscard]] std::string message() const { return text; }
  [[nodiscard]] std::string debug() const { return "IdTextError(\"" + text + "\")"; }
};

// What a JSON value is, as the invalid-type error names it ("integer `5`", "unit value", ...).
[[nodiscard]] std::string describe_json_value(const nlohmann::ordered_json& v);
[[nodiscard]] std::string describe_json_value(const nlohmann::json& v);

template <typename Id>
[[nodiscard]] tl::expected<Id, IdTextError> from_path_text(std::string_view text) {
  auto uuid = parse_uuid(text);
  if (!uuid) return tl::unexpected(IdTextError{"UUID parsing failed: " + uuid.error().message()});
  auto id = Id::from_uuid(*uuid);
  if (!id) return tl::unexpected(IdTextError{id.error().message()});
  return *id;
}

template <typename Id, typename Json>
[[nodiscard]] tl::expected<Id, IdTextError> from_json(const Json& value) {
  if (!value.is_string()) {
    return tl::unexpected(IdTextError{"invalid type: " + describe_json_value(value) +
                                      ", expected a formatted UUID string"});
  }
  return from_path_text<Id>(value.template get_ref<const std::string&>());
}

// Writing: the display form as a JSON string.
template <JsonIdTag Tag>
void to_json(nlohmann::ordered_json& j, const Id<Tag>& id) {
  j = id.to_string();
}
template <JsonIdTag Tag>
void to_json(nlohmann::json& j, const Id<Tag>& id) {
  j = id.to_string();
}

}  // namespace trelvon::ids
