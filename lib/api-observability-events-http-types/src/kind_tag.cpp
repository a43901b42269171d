/*
 * Derives both the enum schemas and the serialized text of event kinds from Kind::tag(), so the
 * documented values and the written ones can't drift apart.
 */
#include <trelvon/api_observability_events_http_types/kind_tag.hpp>

namespace trelvon::api_observability_events_http_types::kind_tag {

namespace {
// Must equal the group number carried by the vm_stopped kinds, since StopKindTag::schema selects
// on it alone.
constexpr std::uint8_t vm_stopped_group = 4;
}

nlohmann::ordered_json KindTag::schema(http_api_types::Schemas&) {
  auto tags = nlohmann::ordered_json::array();
  for (const auto& k : Kind::subset()) tags.push_back(std::string(k.tag()));
  return {{"type", "string"}, {"enum", std::move(tags)}};
}

nlohmann::ordered_json StopKindTag::schema(http_api_types::Schemas&) {
  auto tags = nlohmann::ordered_json::array();
  for (const auto& k : Kind::subset()) {
    if (k.group == vm_stopped_group) tags.push_back(std::string(k.tag()));
  }
  return {{"type", "string"}, {"enum", std::move(tags)}};
}

void to_json(nlohmann::ordered_json& j, const KindTag& k) {
  j = std::string(k.kind.tag());
}

// Doesn't check the group: callers must pass a stop kind, or the text falls outside the StopKind
// enum.
void to_json(nlohmann::ordered_json& j, const StopKindTag& k) {
  j = std::string(k.kind.tag());
}

}  // namespace trelvon::api_observability_events_http_types::kind_tag
