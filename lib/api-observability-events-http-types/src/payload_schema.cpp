// The payload's JSON form as OpenAPI schemas: tagged objects, each a one-of of its variants
// with the tag as a required constant.
#include <trelvon/api_observability_events_http_types/kind_tag.hpp>

#include <string>
#include <utility>
#include <vector>

namespace trelvon::api_observability_events_http_types::kind_tag {

namespace {

using json = nlohmann::ordered_json;
using http_api_types::Schemas;

// Fields are required unless an entry ends in an explicit false, which is why most lists below
// give only three values.
struct Property {
  std::string name;
  json schema;
  std::string description;
  bool required = true;
};

// Keywords beside a $ref are ignored by older JSON Schema dialects, so a reference is wrapped:
// {"$ref": X} becomes {"allOf": [{"$ref": X}], "description": ...}. Inline schemas take the
// description directly, replacing one they already had.
json with_description(json schema, const std::string& description) {
  if (schema.contains("$ref"))
    return {{"allOf", json::array({std::move(schema)})}, {"description", description}};
  schema["description"] = description;
  return schema;
}

// Properties keep the order of the list. Names must be distinct, because a repeat would overwrite
// the earlier schema. No additionalProperties limit is set, and PayloadSchema::schema relies on
// that when it combines an object with further fields.
json object(const std::vector<Property>& properties, const std::string& description) {
  json props = json::object();
  json required = json::array();
  for (const auto& p : properties) {
    props[p.name] = with_description(p.schema, p.description);
    if (p.required) required.push_back(p.name);
  }
  return {{"type", "object"},
          {"description", description},
          {"required", std::move(required)},
          {"properties", std::move(props)}};
}

// One variant of an internally tagged type: the tag field fixed to `tag`, then its fields.
json variant(const std::string& tag_field, const std::string& tag, const std::string& description,
             std::vector<Property> fields = {}) {
  // Put in front so that the tag leads both the properties and the required list.
  fields.insert(fields.begin(),
                Property{tag_field, {{"type", "string"}, {"const", tag}}, "", true});
  json o = object(fields, description);
  // object() gives every property a description, which for the tag is just the empty string passed
  // above, so it is dropped again.
  o["properties"][tag_field].erase("description");
  return o;
}

// Variants in one list need different tag constants; that is what makes a value match exactly one
// of them, as oneOf demands.
json one_of(std::vector<json> variants, const std::string& description) {
  return {{"description", description}, {"oneOf", std::move(variants)}};
}

// The format only names the width, so the minimum is what rules out negative numbers.
json uint_schema(const char* format) {
  return {{"type", "integer"}, {"format", format}, {"minimum", 0}};
}
json text() {
  return {{"type", "string"}};
}

// The schema of a summary, not of the full effect: optional fields are those marked false, and a
// reader must cope with their absence. module_name is looser still, as it may be missing or
// present as null.
json effect_summary() {
  // The sleep duration is split into whole seconds and a nanosecond part, both required, so 1.5
  // seconds reads {"secs": 1, "nanos": 500000000}.
  return one_of(
      {variant("kind", "complete", "The workflow completed with a value.",
               {{"result_preview", text(),
                 "The returned value as Python shows it, cut after 1024 bytes (then\nending in "
                 "\"\u2026\").",
                 false}}),
       variant("kind", "unhandled_exception", "The workflow raised an exception nothing caught.",
               {{"exception_type", text(), "The exception's type."},
                {"exception_message", text(), "The exception's message, when it has one.", false}}),
       variant("kind", "action_call", "An action was called.",
               {{"promise_state_id", uint_schema("uint"), "The promise the call settles."},
                {"action_name", text(), "The called action."},
                {"module_name",
                 {{"type", json::array({"string", "null"})}},
                 "The module the action lives in, when the reference carries one.",
                 false}}),
       variant(
           "kind", "sleep", "A sleep was requested.",
           {{"promise_state_id", uint_schema("uint"), "The promise the sleep settles."},
            {"duration",
             {{"type", "object"},
              {"required", {"secs", "nanos"}},
              {"properties", {{"secs", uint_schema("uint64")}, {"nanos", uint_schema("uint32")}}}},
             "How long."},
            {"skip_allowed", {{"type", "boolean"}}, "Whether the sleep may be skipped."}})},
      "An emitted effect, reduced to what identifies it.");
}

// The resolved variant has no field besides its tag, so the value itself can't be read from the
// event. Rejected uses the same two exception fields as the unhandled_exception effect, with the
// message again optional.
json settlement() {
  return one_of({variant("kind", "resolved", "Resolved with a value."),
                 variant("kind", "rejected", "Rejected with an exception.",
                         {{"exception_type", text(), "The exception's type."},
                          {"exception_message", text(), "The exception's message, when it has one.",
                           false}})},
                "A promise settlement, reduced to its outcome.");
}

json stop_reason() {
  // Builds a variant whose one extra field is a required error text; the third argument is that
  // field's description, not an error. The two reasons without an underlying error,
  // no_ready_frames_or_waiting_promises and cancelled, call variant directly instead.
  const auto failed = [](const char* tag, const char* description, const char* error) {
    return variant("kind", tag, description, {{"error", text(), error}});
  };
  return one_of({failed("step", "A VM step failed while executing an instruction.",
                        "The step error, rendered."),
                 variant("kind", "no_ready_frames_or_waiting_promises",
                         "The runtime has no ready frames and no waiting promises."),
                 failed("snapshot_serialization", "The snapshot serialization has failed.",
                        "The serialization error, rendered."),
                 failed("snapshot_persistence", "The snapshot persistence has failed.",
                        "The persistence error, rendered."),
                 failed("effect_handling", "The effect handling has failed.",
                        "The handling error, rendered."),
                 failed("getting_promise_settlements", "Getting promise settlements has failed.",
                        "The settlements error, rendered."),
                 variant("kind", "cancelled", "The run was cancelled.")},
                "Why a VM driver run stopped: the VM driver's own error, one variant\n"
                "each, with the collaborator's error rendered where the VM driver carries\n"
                "one.");
}

// Registers the three schemas it refers to, but only returns its own; the caller registers that
// one as Observation. References are made by name alone, so each string given to ref_to has to
// match the one given to add.
json observation(Schemas& schemas) {
  schemas.add("EffectSummary", effect_summary());
  schemas.add("Settlement", settlement());
  schemas.add("StopReason", stop_reason());
  // Both vm_started fields are optional, so a reader can't count on learning the workflow from
  // that event. The other variants require all their fields.
  return one_of(
      {variant("kind", "vm_started", "The VM driver run has started.",
               {{"workflow_name", text(), "The workflow the run executes, as registered.", false},
                {"workflow_version", text(), "The version of that workflow.", false}}),
       variant("kind", "effect_emitted", "The runtime has emitted an effect.",
               {{"effect_number", uint_schema("uint"),
                 "The number the runtime assigned to the effect."},
                {"effect", Schemas::ref_to("EffectSummary"), "The effect, summarized."}}),
       variant("kind", "promise_settled", "A promise settlement has reached the VM driver.",
               {{"promise_state_id", uint_schema("uint"), "The settled promise."},
                {"settlement", Schemas::ref_to("Settlement"), "The settlement, summarized."}}),
       variant("kind", "snapshot_persisted", "A snapshot has been persisted.",
               {{"size_in_bytes", uint_schema("uint"), "The size of the serialized snapshot."}}),
       variant("kind", "vm_stopped", "The VM driver run has stopped.",
               {{"reason", Schemas::ref_to("StopReason"), "Why, in the VM driver's own terms."}})},
      "What was observed of a run, one variant per observation, summarized.");
}

// observation() runs before the surrounding add call, so the nested schemas are registered ahead
// of Observation itself.
json vm_driver_payload(Schemas& schemas) {
  schemas.add("Observation", observation(schemas));
  // The observation stays under its own key instead of being merged in, which keeps its kind tag
  // and fields apart from vm_id and run_sequence.
  return object(
      {{"vm_id", {{"type", "string"}, {"format", "uuid"}}, "The VM whose run emitted the event."},
       {"run_sequence", uint_schema("uint64"),
        "The event's position within its VM driver run: 0 at the start of\n"
        "the run, one more per event of the same run. Runs restart the count,\n"
        "so a run's own completeness shows regardless of what its node\n"
        "dropped."},
       {"observation", Schemas::ref_to("Observation"), "What was observed."}},
      "One VM driver event.\n\n"
      "The fields every observation shares sit beside it, so a VM's events are\n"
      "reachable through one path however they were emitted. The observation\n"
      "and its summaries are tagged internally by `kind`, so a reader addresses\n"
      "their fields directly (`observation ->> 'kind'`,\n"
      "`observation -> 'effect' ->> 'action_name'`).");
}

}  // namespace

// Registers VmDriverPayload, and through it the whole chain of nested schemas, then returns the
// outer schema without registering it.
json PayloadSchema::schema(Schemas& schemas) {
  schemas.add("VmDriverPayload", vm_driver_payload(schemas));
  // Written out by hand because variant() has no way to add an allOf. A value must satisfy both
  // this object and VmDriverPayload, which puts source on the same level as the driver's fields:
  // {"source": "vm_driver", "vm_id": ..., "run_sequence": 0, "observation": {"kind":
  // "vm_started"}}. This works only while VmDriverPayload tolerates properties it doesn't list.
  json source = {{"type", "object"},
                 {"description", "An event of the VM driver."},
                 {"required", {"source"}},
                 {"properties", {{"source", {{"type", "string"}, {"const", "vm_driver"}}}}},
                 {"allOf", json::array({Schemas::ref_to("VmDriverPayload")})}};
  // Kept as a oneOf even with a single entry, so another source can be added as a further variant
  // without changing the shape of the schema.
  return one_of({std::move(source)},
                "Every source's typed event, one variant per source: what the\n"
                "production pipeline carries.\n\n"
                "The store serializes it as the event's `payload` at flush and reads\n"
                "it back on query. Tagged internally: the source is the `source` field\n"
                "and the source's own fields sit beside it, so a reader addresses them\n"
                "directly (`payload ->> 'vm_id'`).\n\n"
                "A source whose events belong to a VM carries the VM's id as a\n"
                "top-level `vm_id`, in uuid text form: readers address it there and\n"
                "read it as a uuid.");
}

}  // namespace trelvon::api_observability_events_http_types::kind_tag
