// An effect as the step loop hands it to the driver, with its per-instance number.
//
// Effect numbers count up from 0 per instance in the order the step loop returns effects
// (action calls, sleeps, the completion or the unhandled exception); replay after a crash relies
// on the same state emitting the same numbers again.
#pragma once

#include <compare>
#include <cstdint>

namespace trelvon::vm_runtime_effect {

struct EffectNumber {
  std::uint64_t value = 0;
  friend bool operator==(EffectNumber, EffectNumber) = default;
  friend auto operator<=>(EffectNumber, EffectNumber) = default;
};

template <typename Effect>
struct EmittedEffect {
  Effect effect;
  EffectNumber number;
};

}  // namespace trelvon::vm_runtime_effect
