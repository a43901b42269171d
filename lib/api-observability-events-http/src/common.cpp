/*
 * Turns a stored event into the JSON object served to clients, and describes that same object as a
 * schema. from_stored copies the stored fields and works out the kind, then to_json writes them
 * under fixed keys. Event::schema repeats those keys by hand, so a field added or renamed in one
 * has to be changed in the other.
 */
#include <trelvon/api_observability_events_http/common.hpp>

namespace trelvon::api_observability_events_http::common {

namespace oep = observability_events_payload;
using json = nlohmann::ordered_json;

namespace {

json described(json schema, const char* description) {
  // A "$ref" is wrapped in a one-element allOf because older JSON Schema drafts ignore keys that
  // stand beside a "$ref", which would lose the description.
  if (schema.contains("$ref")) {
    return {{"allOf", json::array({std::move(schema)})}, {"description", description}};
  }
  schema["description"] = description;
  return schema;
}

}  // namespace

json Event::schema(http_api_types::Schemas& schemas) {
  namespace types = http_api_types;
  return {
      {"type", "object"},
      {"description", "One event, as served on the wire."},
      {"required", {"node_id", "node_sequence", "at", "kind", "payload"}},
      {"properties",
       {{"node_id", described(schemas.ref<types::uuid_id::UuidId<ids::NodeTag>>(),
                              "The emitting node's id: one identity per node boot.")},
        {"node_sequence",
         {{"type", "integer"},
          {"format", "uint64"},
          {"minimum", 0},
          {"description", "The event's position in its node's stream."}}},
        {"at", described(schemas.ref<types::timestamp::Timestamp>(),
                         "When the emitter stamped the event.")},
        {"kind", described(schemas.ref<api_observability_events_http_types::kind_tag::KindTag>(),
                           "The event's kind, as its stable tag.")},
        {"payload",
         described(schemas.ref<api_observability_events_http_types::kind_tag::PayloadSchema>(),
                   "The event's payload, as the source emitted it.")}}}};
}

void to_json(json& j, const Event& e) {
  // Drops whatever j held before; ordered_json then keeps the keys in the order they are assigned.
  j = json::object();
  j["node_id"] = e.node_id;
  j["node_sequence"] = e.node_sequence;
  j["at"] = e.at;
  j["kind"] = e.kind;
  j["payload"] = oep::to_json(e.payload);
}

Event from_stored(const observability_events_query_backend::Event& e) {
  return Event{{e.node_id}, e.node_sequence, {e.at}, {oep::kind(e.payload)}, e.payload};
}

}  // namespace trelvon::api_observability_events_http::common
