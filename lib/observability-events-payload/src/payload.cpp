/*
 * Writes payloads as ordered JSON and reads them back strictly. Writing goes from `to_json`
 * through `observation_json` to `summary_json`; reading mirrors it with `from_json`,
 * `read_observation` and `read_summary`, built on small field readers that return the first error.
 * `read_tag` turns a tag into its position in a tag array, and that position selects the switch
 * case, so each array's order is tied to its switch. `from_json_text` adds the check for duplicate
 * keys, which has to happen during parsing.
 */
#include "detail.hpp"

#include <trelvon/ids/json.hpp>
#include <trelvon/observability_events_payload/payload.hpp>

#include <fmt/format.h>

#include <array>
#include <limits>
#include <set>
#include <vector>

namespace trelvon::observability_events_payload {

namespace vd = vm_driver;
using json = nlohmann::ordered_json;

namespace {

// Indexed by the result of `stop_member` when writing and by `read_tag` when reading, so the order
// must match both that function and `stop_kinds`.
constexpr std::array<std::string_view, 7> stop_tags{"step",
                                                    "no_ready_frames_or_waiting_promises",
                                                    "snapshot_serialization",
                                                    "snapshot_persistence",
                                                    "effect_handling",
                                                    "getting_promise_settlements",
                                                    "cancelled"};
// Gives back one kind per tag. A `Finished` stop is thus read back as
// `NoReadyFramesOrWaitingPromises`, and a `Dormant` one as `Cancelled`.
constexpr std::array<vd::Error::Kind, 7> stop_kinds{vd::Error::Kind::Step,
                                                    vd::Error::Kind::NoReadyFramesOrWaitingPromises,
                                                    vd::Error::Kind::SnapshotSerialization,
                                                    vd::Error::Kind::SnapshotPersistence,
                                                    vd::Error::Kind::EffectHandling,
                                                    vd::Error::Kind::GettingPromiseSettlements,
                                                    vd::Error::Kind::Cancelled};
// Members 1 and 6, the normal end and the cancelled run, carry no error text. Writer and reader
// both ask here, so they agree on when the `error` field exists.
constexpr bool stop_has_error(std::size_t member) {
  return member != 1 && member != 6;
}

// The JSON type keeps insertion order, so the order of the assignments is the order of the fields
// in the text, with `kind` first.
json summary_json(const vd::EffectSummary& s) {
  json j;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, vd::SummaryComplete>) {
          j["kind"] = "complete";
          // An empty preview is left out, and the reader turns a missing one back into an empty
          // string, so the value survives the round trip. The other texts guarded by `empty()`
          // work the same way.
          if (!v.result_preview.empty()) j["result_preview"] = v.result_preview;
        } else if constexpr (std::is_same_v<V, vd::SummaryUnhandledException>) {
          j["kind"] = "unhandled_exception";
          j["exception_type"] = v.exception_type;
          if (!v.exception_message.empty()) j["exception_message"] = v.exception_message;
        } else if constexpr (std::is_same_v<V, vd::SummaryActionCall>) {
          j["kind"] = "action_call";
          j["promise_state_id"] = v.promise_state_id;
          j["action_name"] = v.action_name;
          // A missing module is written as null instead of being left out; the reader takes null
          // and absence alike.
          j["module_name"] = v.module_name ? json(*v.module_name) : json(nullptr);
        } else {
          j["kind"] = "sleep";
          j["promise_state_id"] = v.promise_state_id;
          // The duration is a nested object of whole seconds and remaining nanoseconds, so 1.5 s
          // is written as `{"secs":1,"nanos":500000000}`.
          json d;
          d["secs"] = v.duration_secs;
          d["nanos"] = v.duration_nanos;
          j["duration"] = std::move(d);
          j["skip_allowed"] = v.skip_allowed;
        }
      },
      s);
  return j;
}

json observation_json(const vd::Observation& o) {
  json j;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, vd::ObservedVmStarted>) {
          j["kind"] = "vm_started";
          if (!v.workflow_name.empty()) j["workflow_name"] = v.workflow_name;
          if (!v.workflow_version.empty()) j["workflow_version"] = v.workflow_version;
        } else if constexpr (std::is_same_v<V, vd::ObservedEffectEmitted>) {
          j["kind"] = "effect_emitted";
          j["effect_number"] = v.effect_number;
          j["effect"] = summary_json(v.effect);
        } else if constexpr (std::is_same_v<V, vd::ObservedPromiseSettled>) {
          j["kind"] = "promise_settled";
          j["promise_state_id"] = v.promise_state_id;
          json s;
          // The exception fields go inside the `settlement` object, beside its own `kind`, and
          // exist just for a rejection.
          if (const auto* r = std::get_if<vd::SettlementRejected>(&v.settlement)) {
            s["kind"] = "rejected";
            s["exception_type"] = r->exception_type;
            if (!r->exception_message.empty()) s["exception_message"] = r->exception_message;
          } else {
            s["kind"] = "resolved";
          }
          j["settlement"] = std::move(s);
        } else if constexpr (std::is_same_v<V, vd::ObservedSnapshotPersisted>) {
          j["kind"] = "snapshot_persisted";
          j["size_in_bytes"] = v.size_in_bytes;
        } else {
          j["kind"] = "vm_stopped";
          const auto member = stop_member(v.reason.kind);
          json r;
          r["kind"] = stop_tags[member];
          // The reader requires `error` for these stops, so a reason without text still writes the
          // field, as an empty string.
          if (stop_has_error(member)) r["error"] = v.reason.error.value_or("");
          j["reason"] = std::move(r);
        }
      },
      o);
  return j;
}

// ---- reading ----

using Read = tl::unexpected<ReadError>;

// Returns the unexpected side alone, which converts to any `expected` with a `ReadError`, so every
// reader can return it directly whatever its value type.
Read fail(std::string text) {
  return Read(ReadError{std::move(text)});
}

// The wording depends on the count: one tag stands alone, two are joined as "`resolved` or
// `rejected`", and more become "one of" with commas.
std::string expected_list(std::span<const std::string_view> tags) {
  if (tags.size() == 1) return fmt::format("`{}`", tags[0]);
  if (tags.size() == 2) return fmt::format("`{}` or `{}`", tags[0], tags[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", tags[i]);
  }
  return out;
}

Read invalid_type(const json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", ids::describe_json_value(v), expected));
}

// The tag of a tagged object: its position decides nothing.
tl::expected<std::size_t, ReadError> read_tag(const json& obj, std::string_view type,
                                              std::string_view field,
                                              std::span<const std::string_view> tags) {
  // The checks run from the outside in: not an object, no such field, not a string, then not a
  // known tag. Each gives its own error text.
  if (!obj.is_object()) return invalid_type(obj, fmt::format("internally tagged enum {}", type));
  auto it = obj.find(std::string(field));
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", field));
  if (!it->is_string()) return invalid_type(*it, "variant identifier");
  const auto& text = it->get_ref<const std::string&>();
  // The position returned is the caller's switch case or array index; for example "sleep" among
  // the summary tags gives 3.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == text) return i;
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", text, expected_list(tags)));
}

// The pointer refers into `obj`, so it is valid only while that object lives unchanged.
tl::expected<const json*, ReadError> field(const json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", name));
  return &*it;
}

// `max` narrows the range for smaller types: with the 32-bit limit, 4294967295 is read and
// 4294967296 is refused as an invalid value. `what` just names the type in the error.
tl::expected<std::uint64_t, ReadError> read_uint(const json& v, std::uint64_t max,
                                                 std::string_view what) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n, what));
    }
    return n;
  }
  // The library also reports unsigned numbers as integers, so the unsigned test has to come first.
  // What arrives here is stored as signed, as the parser does for negatives: -1 gives "invalid
  // value: integer `-1`, expected u64". A float such as 1.0 falls through to the type error.
  if (v.is_number_integer()) {
    return fail(
        fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), what));
  }
  return invalid_type(v, what);
}

tl::expected<std::uint64_t, ReadError> u64_field(const json& obj, std::string_view name) {
  auto f = field(obj, name);
  if (!f) return Read(f.error());
  return read_uint(**f, std::numeric_limits<std::uint64_t>::max(), "u64");
}

tl::expected<std::string, ReadError> string_field(const json& obj, std::string_view name) {
  auto f = field(obj, name);
  if (!f) return Read(f.error());
  if (!(*f)->is_string()) return invalid_type(**f, "a string");
  return (*f)->get<std::string>();
}

// An optional string member: empty when absent (payloads written before it existed).
tl::expected<std::string, ReadError> optional_string_field(const json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it == obj.end()) return std::string();
  if (!it->is_string()) return invalid_type(*it, "a string");
  return it->get<std::string>();
}

tl::expected<bool, ReadError> bool_field(const json& obj, std::string_view name) {
  auto f = field(obj, name);
  if (!f) return Read(f.error());
  if (!(*f)->is_boolean()) return invalid_type(**f, "a boolean");
  return (*f)->get<bool>();
}

// Evaluates `expr` and either returns its error from the enclosing function or declares `var` with
// the value. It expands to several statements and two names, `var` and `var_r`, so it needs a
// braced scope: it cannot be the body of an unbraced `if`, and each switch case using it has
// braces of its own.
#define TRY(var, expr)                        \
  auto var##_r = (expr);                      \
  if (!var##_r) return Read(var##_r.error()); \
  auto var = std::move(*var##_r)

// The positions are the case numbers in `read_summary`; a new tag needs a matching case, or
// `default` would read it as a sleep.
constexpr std::array<std::string_view, 4> summary_tags{"complete", "unhandled_exception",
                                                       "action_call", "sleep"};

tl::expected<vd::EffectSummary, ReadError> read_summary(const json& obj) {
  TRY(tag, read_tag(obj, "EffectSummary", "kind", summary_tags));
  switch (tag) {
    case 0: {
      TRY(preview, optional_string_field(obj, "result_preview"));
      return vd::SummaryComplete{std::move(preview)};
    }
    case 1: {
      TRY(t, string_field(obj, "exception_type"));
      TRY(m, optional_string_field(obj, "exception_message"));
      return vd::SummaryUnhandledException{std::move(t), std::move(m)};
    }
    case 2: {
      TRY(id, u64_field(obj, "promise_state_id"));
      TRY(name, string_field(obj, "action_name"));
      std::optional<std::string> module;
      // Absent and null both leave `module` empty; any other value must be a string.
      if (auto it = obj.find("module_name"); it != obj.end() && !it->is_null()) {
        if (!it->is_string()) return invalid_type(*it, "a string");
        module = it->get<std::string>();
      }
      return vd::SummaryActionCall{id, std::move(name), std::move(module)};
    }
    // Position 3, "sleep", is the one left, since `read_tag` returns a valid position or an error.
    default: {
      TRY(id, u64_field(obj, "promise_state_id"));
      TRY(d, field(obj, "duration"));
      if (!d->is_object()) return invalid_type(*d, "struct Duration");
      TRY(secs, u64_field(*d, "secs"));
      TRY(nanos_field, field(*d, "nanos"));
      TRY(nanos, read_uint(*nanos_field, std::numeric_limits<std::uint32_t>::max(), "u32"));
      // Nanoseconds may exceed one second in the input, since any 32-bit value is taken, and whole
      // seconds are carried over: secs 1 with nanos 2,500,000,000 becomes 3 s and 500,000,000 ns.
      // The carry is at most 4.
      const std::uint64_t carry = nanos / 1'000'000'000;
      // Compares before adding, because the unsigned sum would wrap silently to a small duration.
      if (secs > std::numeric_limits<std::uint64_t>::max() - carry) {
        return fail("overflow deserializing Duration");
      }
      TRY(skip, bool_field(obj, "skip_allowed"));
      return vd::SummarySleep{id, secs + carry, static_cast<std::uint32_t>(nanos % 1'000'000'000),
                              skip};
    }
  }
}

// The positions are the case numbers in `read_observation`, with "vm_stopped" taken by `default`.
constexpr std::array<std::string_view, 5> observation_tags{
    "vm_started", "effect_emitted", "promise_settled", "snapshot_persisted", "vm_stopped"};
constexpr std::array<std::string_view, 2> settlement_tags{"resolved", "rejected"};

tl::expected<vd::Observation, ReadError> read_observation(const json& obj) {
  TRY(tag, read_tag(obj, "Observation", "kind", observation_tags));
  switch (tag) {
    case 0: {
      TRY(name, optional_string_field(obj, "workflow_name"));
      TRY(version, optional_string_field(obj, "workflow_version"));
      return vd::ObservedVmStarted{std::move(name), std::move(version)};
    }
    case 1: {
      TRY(number, u64_field(obj, "effect_number"));
      TRY(effect_json, field(obj, "effect"));
      TRY(effect, read_summary(*effect_json));
      return vd::ObservedEffectEmitted{number, std::move(effect)};
    }
    case 2: {
      TRY(id, u64_field(obj, "promise_state_id"));
      TRY(s, field(obj, "settlement"));
      TRY(stag, read_tag(*s, "Settlement", "kind", settlement_tags));
      // A resolved settlement has no further fields, so any others present are ignored and the
      // exception fields are read for a rejection alone.
      if (stag == 0) return vd::ObservedPromiseSettled{id, vd::SettlementResolved{}};
      TRY(t, string_field(*s, "exception_type"));
      TRY(m, optional_string_field(*s, "exception_message"));
      return vd::ObservedPromiseSettled{id, vd::SettlementRejected{std::move(t), std::move(m)}};
    }
    case 3: {
      TRY(size, u64_field(obj, "size_in_bytes"));
      return vd::ObservedSnapshotPersisted{size};
    }
    default: {
      TRY(r, field(obj, "reason"));
      TRY(rtag, read_tag(*r, "StopReason", "kind", stop_tags));
      // For the two tags without an error the text stays empty, and an `error` field that is
      // present anyway is ignored like an unknown one.
      vd::StopReason reason{stop_kinds[rtag], std::nullopt};
      if (stop_has_error(rtag)) {
        TRY(e, string_field(*r, "error"));
        reason.error = std::move(e);
      }
      return vd::ObservedVmStopped{std::move(reason)};
    }
  }
}

constexpr std::array<std::string_view, 1> source_tags{"vm_driver"};

}  // namespace

// `Payload` has a single alternative, so the `get` fits. A second source would need its own branch
// here and in `from_json`.
json to_json(const Payload& payload) {
  const auto& p = std::get<VmDriverPayload>(payload);
  json j;
  j["source"] = "vm_driver";
  j["vm_id"] = p.vm_id.to_string();
  j["run_sequence"] = p.run_sequence;
  j["observation"] = observation_json(p.observation);
  return j;
}

std::string to_json_text(const Payload& payload) {
  // The arguments ask for compact text and leave valid non-ASCII characters unescaped. The replace
  // handler matters because the library's default throws on invalid UTF-8.
  return to_json(payload).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Fields are read in a fixed order and the first failure returns, so a payload with both a bad
// `vm_id` and a bad observation reports the `vm_id`.
tl::expected<Payload, ReadError> from_json(const json& value) {
  if (!value.is_object()) return invalid_type(value, "struct Payload");
  // Read for its check alone: with one accepted source, the position can only be 0.
  TRY(source, read_tag(value, "Payload", "source", source_tags));
  (void)source;
  TRY(vm_json, field(value, "vm_id"));
  auto vm_id = ids::from_json<ids::InstanceId>(*vm_json);
  if (!vm_id) return fail(vm_id.error().message());
  TRY(run_sequence, u64_field(value, "run_sequence"));
  TRY(obs_json, field(value, "observation"));
  TRY(observation, read_observation(*obs_json));
  return Payload{VmDriverPayload{*vm_id, run_sequence, std::move(observation)}};
}

// The parser keeps one value per key, so duplicates cannot be seen in its result. The callback
// therefore watches the keys as they are parsed and changes nothing itself.
tl::expected<Payload, ReadError> from_json_text(std::string_view text) {
  // Keys seen per open object: a key given twice fails the read.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        // Each object gets its own set, so the `kind` of an observation and the `kind` of the
        // effect nested in it do not clash. The matching `object_end` removes the set again.
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        // `insert` reports false when the key is already in the innermost object's set. The first
        // duplicate found is kept for the message. Objects under unknown fields are watched too,
        // so a repeated key there also fails the read.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning false would make the parser discard the value, so every event is accepted and the
    // refusal waits until parsing is done.
    return true;
  };
  // The final `false` turns exceptions off: malformed text gives a discarded value, tested next.
  // That test comes before the duplicate check, so text that is both malformed and has a repeated
  // key is reported as invalid JSON.
  json value = json::parse(text.begin(), text.end(), callback, false);
  if (value.is_discarded()) return fail("invalid JSON text");
  if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
  return from_json(value);
}

}  // namespace trelvon::observability_events_payload
