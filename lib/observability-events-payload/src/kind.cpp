/*
 * Maps payloads to their stable kinds and kinds to their text tags. `kind` derives a group and
 * member pair from the observation's type, its variant index or its stop reason, and `tag`,
 * `from_tag` and `subset` all draw on the one table `entries`. The member numbers in that table
 * must therefore agree with the order of the driver's variants and with `stop_member`.
 */
#include "detail.hpp"

#include <trelvon/observability_events_payload/payload.hpp>

#include <array>
#include <string>
#include <unordered_map>

namespace trelvon::observability_events_payload {

namespace {

struct Entry {
  Kind kind;
  std::string_view tag;
};

// The 15 rows are 1 + 4 + 2 + 1 + 7 over groups 0 to 4. Their order is the order `subset` returns.
constexpr std::array<Entry, 15> entries{{
    {{0, 0}, "vm_driver.vm_started"},
    {{1, 0}, "vm_driver.effect_emitted.complete"},
    {{1, 1}, "vm_driver.effect_emitted.unhandled_exception"},
    {{1, 2}, "vm_driver.effect_emitted.action_call"},
    {{1, 3}, "vm_driver.effect_emitted.sleep"},
    {{2, 0}, "vm_driver.promise_settled.resolved"},
    {{2, 1}, "vm_driver.promise_settled.rejected"},
    {{3, 0}, "vm_driver.snapshot_persisted"},
    {{4, 0}, "vm_driver.vm_stopped.step"},
    {{4, 1}, "vm_driver.vm_stopped.no_ready_frames_or_waiting_promises"},
    {{4, 2}, "vm_driver.vm_stopped.snapshot_serialization"},
    {{4, 3}, "vm_driver.vm_stopped.snapshot_persistence"},
    {{4, 4}, "vm_driver.vm_stopped.effect_handling"},
    {{4, 5}, "vm_driver.vm_stopped.getting_promise_settlements"},
    {{4, 6}, "vm_driver.vm_stopped.cancelled"},
}};

constexpr std::array<Kind, 15> kinds = [] {
  std::array<Kind, 15> out{};
  for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].kind;
  return out;
}();

}  // namespace

// A pair outside the table, such as {0, 1}, gets the fallback tag, which `from_tag` does not
// accept.
std::string_view Kind::tag() const {
  for (const auto& e : entries) {
    if (e.kind == *this) return e.tag;
  }
  return "vm_driver.unknown";
}

std::optional<Kind> Kind::from_tag(std::string_view text) {
  // Built once, on first use. The keys are views of string literals, so they stay valid for the
  // whole run.
  static const auto index = [] {
    std::unordered_map<std::string_view, Kind> m;
    for (const auto& e : entries) m.emplace(e.tag, e.kind);
    return m;
  }();
  auto it = index.find(text);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::span<const Kind> Kind::subset() {
  return kinds;
}

// Several driver stops share a number, so the mapping cannot be undone exactly. `payload.cpp` uses
// the result as an index into its 7 stop tags, so it must stay within 0 to 6.
std::uint8_t stop_member(vm_driver::Error::Kind k) {
  using E = vm_driver::Error::Kind;
  switch (k) {
    case E::Step:
      return 0;
    case E::NoReadyFramesOrWaitingPromises:
    case E::Finished:
      return 1;
    case E::SnapshotSerialization:
      return 2;
    case E::SnapshotPersistence:
      return 3;
    case E::EffectHandling:
      return 4;
    case E::GettingPromiseSettlements:
      return 5;
    case E::Cancelled:
    case E::Dormant:
      return 6;
  }
  return 1;
}

Kind kind(const Payload& payload) {
  const auto& p = std::get<VmDriverPayload>(payload);
  return std::visit(
      [](const auto& o) -> Kind {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, vm_driver::ObservedVmStarted>) {
          return {0, 0};
        } else if constexpr (std::is_same_v<O, vm_driver::ObservedEffectEmitted>) {
          // The variant's index is the member number: a sleep summary has index 3 and gives {1,
          // 3}. Reordering the alternatives would change stored tags without a compile error.
          return {1, static_cast<std::uint8_t>(o.effect.index())};
        } else if constexpr (std::is_same_v<O, vm_driver::ObservedPromiseSettled>) {
          return {2, static_cast<std::uint8_t>(o.settlement.index())};
        } else if constexpr (std::is_same_v<O, vm_driver::ObservedSnapshotPersisted>) {
          return {3, 0};
        } else {
          return {4, stop_member(o.reason.kind)};
        }
      },
      p.observation);
}

}  // namespace trelvon::observability_events_payload
