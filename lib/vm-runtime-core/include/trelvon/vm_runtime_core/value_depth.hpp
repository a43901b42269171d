// The nesting limit of workflow values.
//
// A snapshot is read back with a nesting budget of 1024 levels, so at most 1023 arrays and maps
// can nest in one blob. The deepest place a value takes inside a snapshot is a register (or the
// pending exception) of a frame parked in an await waiter or a select continuation: the value's
// own outermost container is then at level 7 (state, promise list or select states, waiter list
// or continuation map, continuation, frame, register file or exception record, value). A value
// of depth d therefore reaches level 6 + d, and any d up to 1017 can be read back. Values are
// capped at 1000 levels, leaving a margin of 17 levels for the record that may hold them.
//
// Depth counts containers: Int, Float, Bool, String, None and a pending promise are 0; a List,
// Dict or Exception is 1 more than its deepest element (or details).
#pragma once

#include <trelvon/vm_value/value.hpp>

#include <cstddef>

namespace trelvon::vm_runtime_core {

inline constexpr std::size_t max_value_depth = 1000;

// The depth of a value, `limit + 1` at most (above the limit: how much is not said). Kept with
// the value's payload (vm_value::ReadyValue::depth): found once, then answered at once.
std::size_t value_depth(const vm_value::ReadyValue& value, std::size_t limit = max_value_depth);
std::size_t value_depth(const vm_value::PromiseValue& value, std::size_t limit = max_value_depth);

inline bool exceeds_max_depth(const vm_value::ReadyValue& value) {
  return value_depth(value) > max_value_depth;
}
inline bool exceeds_max_depth(const vm_value::PromiseValue& value) {
  return value_depth(value) > max_value_depth;
}

}  // namespace trelvon::vm_runtime_core
