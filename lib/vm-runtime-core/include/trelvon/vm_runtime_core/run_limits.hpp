// What one run of a workflow may take: the size of one value, the size of its whole state, the
// number of VM instructions and the bytes of values copied between two effects.
//
//   RunLimits limits;                          // the defaults below
//   if (s.size() > limits.max_string_bytes) raise(BoundError{Bound::StringBytes, s.size(), ...});
//
// A breach is a workflow exception of type "ResourceLimitError" whose message names the bound,
// its setting and the value that broke it:
//   "string of 33554440 bytes is over the bound of 33554432 (TRELVON_VM_MAX_STRING_BYTES)"
// The value bounds are raised where a value is built (the operation fails, nothing is built, and
// the workflow may catch it); the state, step and copy bounds end the run with that exception as
// its outcome (a workflow that caught them would go on holding the memory or the core).
//
// Sizes are what the values hold in memory, counted the same way everywhere: 40 bytes per value
// slot (a register, a list entry, a dict entry's value, a promise's value), the bytes of every
// string and dict key, and the records of frames and of the promises kept (see `state_bytes`).
// Values share what they hold (vm_value): a copy costs a slot, and the state, like its snapshot,
// counts a payload that several values share once. One value's size counts everything inside it
// as often as it occurs, which is what its stored form writes where it leaves the state (an
// action's arguments, an outcome): no value is built whose size alone is over the state bound
// (a list that holds itself twice, twenty times over, would be 2^20 times its leaves when
// written out).
#pragma once

#include <trelvon/vm_runtime_core/runtime_state.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::vm_runtime_core {

struct RunLimits {
  // The bytes of one string.
  std::uint64_t max_string_bytes = 32ULL << 20;
  // The entries of one list or dict.
  std::uint64_t max_collection_entries = 1ULL << 20;
  // The whole state of one instance (frames, registers, promises), as `state_bytes` counts it.
  std::uint64_t max_state_bytes = 256ULL << 20;
  // VM instructions run since the instance's last effect (an action call, a sleep) or
  // settlement, or since it was loaded.
  std::uint64_t max_steps_between_effects = 200'000'000;
  // Bytes of the values instructions built over the same span: a string made by `+` or an
  // index, the entries of a list or dict made by a literal, `+` or an append (40 bytes each, with
  // the dict's keys), an exception made by the workflow, and a payload copied because a change
  // was made to it while another value shared it. A value passed on (copies, call arguments,
  // returned, awaited and caught values) shares what it holds and builds nothing. What a loop
  // that builds large values costs in time, where few instructions build a lot: 16 GiB is about
  // a second of building on one core where the values stay in the cache, minutes where every
  // value takes fresh pages (lib/config/README.md).
  std::uint64_t max_copied_bytes_between_effects = 16ULL << 30;

  friend bool operator==(const RunLimits&, const RunLimits&) = default;
};

enum class Bound : std::uint8_t { StringBytes, CollectionEntries, StateBytes, Steps, CopiedBytes };

// The exception type every breach raises.
inline constexpr std::string_view bound_exception_type = "ResourceLimitError";

// The environment variable that sets a bound.
std::string_view setting_name(Bound bound);

// One breach: which bound, the value found and the bound's setting.
struct BoundError {
  Bound bound;
  std::uint64_t value = 0;
  std::uint64_t limit = 0;
  // For CollectionEntries: "list" or "dict".
  std::string_view what = "list";

  // "ResourceLimitError" with the message of the banner.
  IntermediateException into_intermediate_exception() const;
  std::string_view type_name() const { return bound_exception_type; }
  std::string message() const;
  friend bool operator==(const BoundError&, const BoundError&) = default;
};

// The first string or collection inside `v` (itself included) over the value bounds, or none.
// Walks the whole value: for values that come from outside (settlements, entry arguments).
bool find_oversized(const vm_value::ReadyValue& v, const RunLimits& limits, BoundError& out);
bool find_oversized(const vm_value::PromiseValue& v, const RunLimits& limits, BoundError& out);

// The size of one value, counted as the banner says (its own slot included): O(1) once found.
std::uint64_t value_bytes(const vm_value::ReadyValue& value);

// The size of a value (its own slot included) and its depth (value_depth.hpp); both are kept
// with the value's payload, so that only the first measure walks it.
struct ValueMeasure {
  std::uint64_t bytes = 0;
  std::size_t depth = 0;
};
ValueMeasure measure_value(const vm_value::PromiseValue& value);
ValueMeasure measure_value(const vm_value::ReadyValue& value);
// As `measure_value`, and in a walk of the whole value the first string or collection over the
// value bounds into `out` (true when there is one), for values that come from outside.
bool measure_value(const vm_value::ReadyValue& value, const RunLimits& limits, ValueMeasure& m,
                   BoundError& out);

// The size of `value` beyond its own slot (what `measure_value` counts, less that slot): 0 for a
// scalar and a pending promise; O(1) once found.
inline std::uint64_t held_bytes(const vm_value::PromiseValue& value) {
  return value.is_pending() ? 0 : value.ready().held_bytes();
}

// What one promise kept in the table counts for: its entry (state and id) and its value's slot.
inline constexpr std::uint64_t promise_entry_bytes = sizeof(PromiseState) + sizeof(std::uint64_t);

// The memory the state holds, counted as the banner says, each payload once however many values
// share it, up to `stop_above` + 1 at most (the count stops there, so an oversized state costs no
// more than that to measure). It is also what a snapshot of the state holds: a snapshot writes
// each payload once, however many places of the state hold it (vm-codec-msgpack), so that
// what it writes follows what the run holds, never how many places share a value.
std::uint64_t state_bytes(const RuntimeState& state, std::uint64_t stop_above = UINT64_MAX);

// What the run can still reach, measured: every settled promise that no frame of the state can
// read any more (no pending reference to it is left in a register, a pending exception, a parked
// frame, or the value of a promise that is itself still readable) is dropped from the promise
// table, entry and value; its id stays taken and is never given again. Answers the memory the
// state then holds, counted as `state_bytes` counts it, so that both follow what the run can
// reach, never how many promises it made. Frames held outside the state (a frame being stepped)
// must be put back in it first: what only they reference would be released.
std::uint64_t release_unreachable(RuntimeState& state);

}  // namespace trelvon::vm_runtime_core
