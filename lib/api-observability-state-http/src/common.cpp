/*
 * Builds both the JSON schema and the JSON body for one VM's observability state. The two halves
 * are written by hand and have to agree: `Instance::schema` registers the named parts through
 * `add_parts` and returns the top-level object, while `to_json` writes the same members in the
 * same order from the record. The helpers in the unnamed namespace produce the recurring shapes: a
 * described reference, a nullable reference and an object whose properties are all required.
 * Nothing derives one half from the other, so a member added to one needs its twin in the other.
 */
#include <trelvon/api_observability_events_http_types/kind_tag.hpp>
#include <trelvon/api_observability_state_http/common.hpp>
#include <trelvon/http_api_types/timestamp.hpp>
#include <trelvon/http_api_types/uuid_id.hpp>

namespace trelvon::api_observability_state_http::common {

namespace sqb = observability_state_query_backend;
namespace types = http_api_types;
using json = nlohmann::ordered_json;
using api_observability_events_http_types::kind_tag::KindTag;
using api_observability_events_http_types::kind_tag::StopKindTag;
using types::Schemas;
using types::timestamp::Timestamp;

namespace {

// A schema that is a bare `$ref` is wrapped in a one-element `allOf`, because older JSON Schema
// drafts ignore keywords that sit beside a `$ref` and the description would be lost. Any other
// schema takes the description directly, replacing one it already had.
json described(json schema, const char* description) {
  if (schema.contains("$ref")) {
    return {{"allOf", json::array({std::move(schema)})}, {"description", description}};
  }
  schema["description"] = description;
  return schema;
}

// Refers to the schema by name alone and registers nothing, so the name must also be added to the
// same `Schemas`, as `add_parts` does.
json nullable_ref(const std::string& name, const char* description) {
  return {{"oneOf", json::array({Schemas::ref_to(name), {{"type", "null"}}})},
          {"description", description}};
}

// Marks every property as required. A part that may be missing is therefore expressed through its
// own schema with `nullable_ref`, and the body has to carry an explicit null for it.
json object(const char* description, json properties) {
  json required = json::array();
  // The names are collected before `properties` is moved into the result; ordered_json iterates in
  // insertion order, so `required` follows the order in which the properties were written.
  for (const auto& [name, _] : properties.items()) required.push_back(name);
  return {{"type", "object"},
          {"description", description},
          {"required", std::move(required)},
          {"properties", std::move(properties)}};
}

// `format` is an annotation in JSON Schema, so `minimum` is what excludes negative numbers.
json unsigned_integer(const char* description) {
  return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}, {"description", description}};
}

// Registers the parts that `Instance::schema`, and the parts themselves, refer to by name. The
// keys used here must match those strings exactly, or the document ends up with a dangling `$ref`.
void add_parts(Schemas& schemas) {
  // `described` takes its schema by value, so these two references can be reused below with a
  // different description each time.
  const json node_id = schemas.ref<types::uuid_id::UuidId<ids::NodeTag>>();
  const json at = schemas.ref<Timestamp>();
  schemas.add("LastEvent",
              object("A VM's most recent event, as served on the wire.",
                     {{"at", described(at, "When it was emitted.")},
                      {"node_id",
                       described(node_id, "The node that emitted it: one identity per node boot.")},
                      {"node_sequence", unsigned_integer("Its position in that node's stream.")},
                      {"run_sequence", unsigned_integer("Its position in its run.")},
                      {"kind", described(schemas.ref<KindTag>(), "What it was: its kind.")}}));
  schemas.add(
      "Stopped",
      object("A run's stop, as served on the wire.",
             {{"at", described(at, "When the VM driver stopped.")},
              {"reason", described(schemas.ref<StopKindTag>(), "Why: the stop event's kind.")}}));
  schemas.add("Run",
              object("One run of a VM, as served on the wire.",
                     {{"node_id",
                       described(node_id, "The node the run is on: one identity per node boot.")},
                      {"started_at", described(at, "When the VM driver started the run.")},
                      {"stopped", nullable_ref("Stopped",
                                               "The run's stop, once observed; null while no stop "
                                               "has been\nobserved for it.")}}));
  // The constants are spelled out by hand and must match the text of `outcome_kind_text`, which is
  // what `to_json` serves.
  schemas.add(
      "OutcomeKind",
      {{"description", "The two effects that end a workflow."},
       {"oneOf",
        json::array({{{"type", "string"},
                      {"const", "complete"},
                      {"description", "The workflow completed with a value."}},
                     {{"type", "string"},
                      {"const", "unhandled_exception"},
                      {"description", "The workflow raised an exception nothing caught."}}})}});
  schemas.add("Workflow",
              object("The workflow a VM runs, as served on the wire.",
                     {{"name", {{"type", "string"}, {"description", "Its registered name."}}},
                      {"version",
                       {{"type", "string"},
                        {"description",
                         "Its registered version; empty when the start named "
                         "none."}}}}));
  schemas.add("Outcome", object("The workflow's terminal outcome, as served on the wire.",
                                {{"at", described(at, "When the effect was emitted.")},
                                 {"kind", described(Schemas::ref_to("OutcomeKind"),
                                                    "Which terminal effect it was.")}}));
}

// Goes through `Timestamp` so that times take its wire form: 1'700'000'000'000'000 microseconds is
// served as "2023-11-14T22:13:20Z".
json timestamp_json(timestamp::UtcMicros at) {
  return Timestamp{at};
}

}  // namespace

// Adds the parts to `schemas` as a side effect and returns only the outer object, whose references
// would not resolve without them.
json Instance::schema(Schemas& schemas) {
  add_parts(schemas);
  return object(
      "What the events show about one VM, as served on the wire.",
      {{"vm_id",
        described(schemas.ref<types::uuid_id::UuidId<ids::InstanceTag>>(), "The VM's id.")},
       {"latest_run",
        nullable_ref("Run",
                     "The VM's latest run: the last time a VM driver started it. Null\nwhen the "
                     "instance state knows the VM without any run of it.")},
       {"outcome",
        nullable_ref("Outcome", "The workflow's terminal outcome, once an effect carried one.")},
       {"last_event", described(Schemas::ref_to("LastEvent"), "The VM's most recent event.")},
       {"workflow", nullable_ref("Workflow",
                                 "The workflow the VM runs, as its latest run's start named "
                                 "it. Null\nwhen no stored start named it.")}});
}

// Overwrites whatever `j` held. The order of the assignments is the order on the wire, and the
// routes test compares one whole body as text, so moving a member breaks it.
void to_json(json& j, const Instance& i) {
  const auto& r = i.record;
  j = json::object();
  j["vm_id"] = r.vm_id.to_string();
  if (r.latest_run) {
    json run = json::object();
    run["node_id"] = r.latest_run->node_id.to_string();
    run["started_at"] = timestamp_json(r.latest_run->started_at);
    if (r.latest_run->stopped) {
      run["stopped"] = {{"at", timestamp_json(r.latest_run->stopped->at)},
                        {"reason", StopKindTag{r.latest_run->stopped->reason}}};
    } else {
      // Assigned rather than left out, since the schema lists `stopped` as required.
      run["stopped"] = nullptr;
    }
    j["latest_run"] = std::move(run);
  } else {
    j["latest_run"] = nullptr;
  }
  if (r.outcome) {
    j["outcome"] = {{"at", timestamp_json(r.outcome->at)},
                    {"kind", std::string(sqb::outcome_kind_text(r.outcome->kind))}};
  } else {
    j["outcome"] = nullptr;
  }
  // The record holds a last event unconditionally, so this member has no null form and the schema
  // refers to it without `nullable_ref`.
  j["last_event"] = {{"at", timestamp_json(r.last_event.at)},
                     {"node_id", r.last_event.node_id.to_string()},
                     {"node_sequence", r.last_event.node_sequence},
                     {"run_sequence", r.last_event.run_sequence},
                     {"kind", KindTag{r.last_event.kind}}};
  // Only an absent workflow becomes null; one with an empty version is still served as an object.
  if (r.workflow) {
    j["workflow"] = {{"name", r.workflow->name}, {"version", r.workflow->version}};
  } else {
    j["workflow"] = nullptr;
  }
}

}  // namespace trelvon::api_observability_state_http::common
