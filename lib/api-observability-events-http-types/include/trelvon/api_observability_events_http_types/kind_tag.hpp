// The wire form of an event kind: its tag text, with its schema for the OpenAPI document.
//
//   nlohmann::ordered_json j = KindTag{kind};   // "vm_driver.effect_emitted.complete"
//   schemas.ref<KindTag>();                     // "EventKind": a string of the 15 tags
//   schemas.ref<StopKindTag>();                 // "StopKind": the seven stop tags
//   schemas.ref<PayloadSchema>();               // "Payload" and the schemas it refers to
#pragma once

#include <trelvon/http_api_types/schema.hpp>
#include <trelvon/observability_events_payload/payload.hpp>

#include <nlohmann/json.hpp>

#include <string>

namespace trelvon::api_observability_events_http_types::kind_tag {

using observability_events_payload::Kind;

struct KindTag {
  Kind kind;
  static std::string schema_name() { return "EventKind"; }
  static nlohmann::ordered_json schema(http_api_types::Schemas&);
};

// A kind of the "vm_driver.vm_stopped." group.
struct StopKindTag {
  Kind kind;
  static std::string schema_name() { return "StopKind"; }
  static nlohmann::ordered_json schema(http_api_types::Schemas&);
};

void to_json(nlohmann::ordered_json& j, const KindTag& k);
void to_json(nlohmann::ordered_json& j, const StopKindTag& k);

// The schema of the event payload's JSON form.
struct PayloadSchema {
  static std::string schema_name() { return "Payload"; }
  static nlohmann::ordered_json schema(http_api_types::Schemas&);
};

}  // namespace trelvon::api_observability_events_http_types::kind_tag
