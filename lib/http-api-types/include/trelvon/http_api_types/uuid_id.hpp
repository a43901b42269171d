// UuidId: an identifier (NodeId, InstanceId) on the wire, as its UUID text.
//
//   auto id = UuidId<ids::NodeTag>::from_query("0a1b...");   // the nil UUID is refused
//   UuidId<ids::NodeTag>::schema_name();                     // "NodeId"
#pragma once

#include <trelvon/http_api_types/schema.hpp>
#include <trelvon/ids/json.hpp>

namespace trelvon::http_api_types::uuid_id {

template <typename Tag>
struct UuidId {
  ids::Id<Tag> id;

  // As the identifier parses its text: "UUID parsing failed: {}" or
  // "nil uuid is not allowed in IDs".
  [[nodiscard]] static tl::expected<UuidId, std::string> from_query(std::string_view text) {
    auto id = ids::from_path_text<ids::Id<Tag>>(text);
    if (!id) return tl::unexpected(id.error().message());
    return UuidId{*id};
  }

  static std::string schema_name() { return std::string(Tag::name); }
  static nlohmann::ordered_json schema(Schemas&) {
    return {{"type", "string"}, {"format", "uuid"}};
  }
  friend bool operator==(const UuidId&, const UuidId&) = default;
};

template <typename Tag>
void to_json(nlohmann::ordered_json& j, const UuidId<Tag>& id) {
  j = id.id.to_string();
}

}  // namespace trelvon::http_api_types::uuid_id
