// Observability events: the record a node stores per event, the payload of its one source (the
// VM driver), the payload's JSON form and its strict reader, and the 15 stable kind tags.
//
//   Event<ids::NodeId, Payload> e{node_id, seq, timestamp::UtcMicros::now(), Payload{p}};
//   std::string text = to_json_text(e.payload);   // {"source":"vm_driver","vm_id":"...",...}
//   auto back = from_json_text(text);             // expected<Payload, ReadError>
//   kind(e.payload).tag();                        // "vm_driver.effect_emitted.sleep"
//
// JSON form: one compact object; in every tagged object the tag comes first ("source" for the
// payload, "kind" for observations, summaries, settlements and stop reasons) and the
// variant's fields follow in declaration order; every field is present (a missing module is
// null). Invalid UTF-8 in texts (exception type names, rendered errors) is written as U+FFFD,
// so writing never fails.
//
// Reading is strict: the tag may stand anywhere and decides how the other fields are read; a
// missing tag or field fails (except `module_name`, read as absent), an unknown tag fails
// naming the tags accepted, a key given twice fails, a value of the wrong JSON type fails
// naming what was expected; unknown fields are ignored. Texts follow the form
// "missing field `kind`", "unknown variant `x`, expected `vm_driver`", "duplicate field `vm_id`",
// "invalid type: string \"x\", expected u64".
//
// The driver's `Finished` stop (outcome stored while promises still wait) is written as
// "no_ready_frames_or_waiting_promises": both are the run's normal end that parks the instance.
// Its `Dormant` stop (the instance waits only on sleeps far ahead and gives its pin back until
// the earliest wakes) is written as "cancelled": the run stopped before the workflow ended, and
// a later run goes on from the stored snapshot.
#pragma once

#include <trelvon/ids/ids.hpp>
#include <trelvon/timestamp/timestamp.hpp>
#include <trelvon/vm_driver/observability.hpp>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace trelvon::observability_events_payload {

using vm_driver::VmDriverPayload;

// Tagged by "source"; one variant, "vm_driver".
using Payload = std::variant<VmDriverPayload>;

template <typename NodeIdT, typename PayloadT>
struct Event {
  NodeIdT node_id;
  std::uint64_t node_sequence = 0;
  timestamp::UtcMicros at;
  PayloadT payload;
  friend bool operator==(const Event&, const Event&) = default;
};

// The stable kind of a payload: group 0 vm_started, 1 effect_emitted (member: the summary),
// 2 promise_settled (member: resolved 0, rejected 1), 3 snapshot_persisted, 4 vm_stopped
// (member: the stop reason).
struct Kind {
  std::uint8_t group = 0;
  std::uint8_t member = 0;

  // "vm_driver.vm_started", "vm_driver.effect_emitted.complete", ...
  [[nodiscard]] std::string_view tag() const;
  [[nodiscard]] std::string_view root_tag() const { return tag(); }
  // The kind whose tag equals `text` byte for byte.
  [[nodiscard]] static std::optional<Kind> from_tag(std::string_view text);
  // The 15 kinds in their fixed order.
  [[nodiscard]] static std::span<const Kind> subset();

  friend bool operator==(const Kind&, const Kind&) = default;
};

[[nodiscard]] Kind kind(const Payload& payload);

struct ReadError {
  std::string text;
  [[nodiscard]] std::string message() const { return text; }
  [[nodiscard]] std::string debug() const { return "ReadError(\"" + text + "\")"; }
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const Payload& payload);
[[nodiscard]] std::string to_json_text(const Payload& payload);

// Reads a parsed value (duplicate keys are already merged by the parser: use `from_json_text`
// to refuse them).
[[nodiscard]] tl::expected<Payload, ReadError> from_json(const nlohmann::ordered_json& value);
[[nodiscard]] tl::expected<Payload, ReadError> from_json_text(std::string_view text);

}  // namespace trelvon::observability_events_payload
