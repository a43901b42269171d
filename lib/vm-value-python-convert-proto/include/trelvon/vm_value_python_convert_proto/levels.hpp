// MessageLevels: how deeply the `Value` message `Converter` would build for a value nests, in
// protobuf messages, found without building it.
//
//   MessageLevels levels{proto::max_message_levels};
//   std::size_t n = levels.value(v);   // 2 for an int: the Value and its PrimitiveValue
//   if (n > levels.cap()) ...          // deeper than the cap
//
// The Value is one level and the message of its kind (PrimitiveValue, ListValue, DictValue,
// ExceptionValue) a second; a list's elements are Values inside its ListValue, a non-empty
// dict's values sit inside a DictEntry (one level more), an exception's details inside its
// ExceptionValue. A pending promise counts as the two levels of the smallest Value (the
// converter refuses it; callers check for one first). Answers are exact up to the cap and
// `cap + 1` past it: the walk goes no deeper than the cap and stops at the first element past it.
// A payload held by more than one value is walked once per object (its depth remembered): the
// cost follows the distinct payloads and the entries they hold, not the expanded size (`v = [v,
// v]` 21 times is 21 payloads, not 2^21 leaves), and answers of one object about several values
// (a call's arguments) share what was found.
//
// One thread at a time (the memo is the object's own); values sharing payloads with others in
// use by other threads may be measured (a shared payload is only read).
#pragma once

#include <trelvon/vm_value/value.hpp>

#include <cstddef>
#include <unordered_map>

namespace trelvon::vm_value_python_convert_proto {

class MessageLevels {
 public:
  explicit MessageLevels(std::size_t cap) : cap_(cap) {}

  // The levels of the `Value` message of `value`, itself included.
  [[nodiscard]] std::size_t value(const vm_value::ReadyValue& value) { return walk(value, cap_); }
  [[nodiscard]] std::size_t cap() const { return cap_; }

 private:
  // The levels of `value`: exact when at most `budget`, else `budget + 1`.
  std::size_t walk(const vm_value::ReadyValue& value, std::size_t budget);

  std::size_t cap_;
  // The exact levels of the shared payloads walked so far.
  std::unordered_map<const void*, std::size_t> exact_;
};

}  // namespace trelvon::vm_value_python_convert_proto
