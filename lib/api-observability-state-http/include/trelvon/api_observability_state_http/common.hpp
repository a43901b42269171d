// The wire types of the observability-state routes: `Instance` and its parts, member for
// member an `InstanceRecord`; absent parts are null, never omitted.
//
//   nlohmann::ordered_json j = common::from_record(record);
//   // {"vm_id":"...","latest_run":{...}|null,"outcome":{...}|null,"last_event":{...},
//   //  "workflow":{"name":"...","version":"..."}|null}
#pragma once

#include <trelvon/http_api_types/schema.hpp>
#include <trelvon/observability_state_query_backend/query.hpp>

#include <nlohmann/json.hpp>

#include <string>

namespace trelvon::api_observability_state_http::common {

// The record itself is the wire value; these carry its schema and JSON form.
struct Instance {
  observability_state_query_backend::InstanceRecord record;
  static std::string schema_name() { return "Instance"; }
  static nlohmann::ordered_json schema(http_api_types::Schemas& schemas);
};

void to_json(nlohmann::ordered_json& j, const Instance& i);

}  // namespace trelvon::api_observability_state_http::common
