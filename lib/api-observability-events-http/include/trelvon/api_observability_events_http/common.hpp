// The wire event of the observability-events routes.
//
//   nlohmann::ordered_json j = common::from_stored(event);
//   // {"node_id":"...","node_sequence":3,"at":"2026-...Z","kind":"vm_driver.vm_started",
//   //  "payload":{"source":"vm_driver",...}}
#pragma once

#include <trelvon/api_observability_events_http_types/kind_tag.hpp>
#include <trelvon/http_api_types/schema.hpp>
#include <trelvon/http_api_types/timestamp.hpp>
#include <trelvon/http_api_types/uuid_id.hpp>
#include <trelvon/observability_events_query_backend/query.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace trelvon::api_observability_events_http::common {

// from_stored builds one for each event of a page, and to_json writes the fields in the order they
// are declared here.
struct Event {
  http_api_types::uuid_id::UuidId<ids::NodeTag> node_id;
  std::uint64_t node_sequence = 0;
  http_api_types::timestamp::Timestamp at;
  // Must agree with payload: nothing in the struct enforces it, so code that fills an Event by
  // hand has to derive this itself.
  api_observability_events_http_types::kind_tag::KindTag kind;
  observability_events_payload::Payload payload;

  static std::string schema_name() { return "Event"; }
  // Takes the document's schema registry because the id, time, kind and payload are described by
  // reference into it.
  static nlohmann::ordered_json schema(http_api_types::Schemas& schemas);
};

void to_json(nlohmann::ordered_json& j, const Event& e);

// The kind is computed from the payload.
[[nodiscard]] Event from_stored(const observability_events_query_backend::Event& e);

}  // namespace trelvon::api_observability_events_http::common
