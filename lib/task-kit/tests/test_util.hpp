// Helpers shared by the kit's tests.
#pragma once

#include <trelvon/task_kit/error.hpp>

#include <optional>

namespace trelvon::task_kit::testing {

// The failure kind of a result, or nothing when it holds a value (safe to compare either way).
template <typename R>
std::optional<Failure> failure_of(const R& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

}  // namespace trelvon::task_kit::testing
