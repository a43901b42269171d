/*
 * Measures how deeply a value nests, capped at one past the limit; a promise value that is not
 * ready counts as 0.
 */
#include <trelvon/vm_runtime_core/value_depth.hpp>

#include <algorithm>

namespace trelvon::vm_runtime_core {

std::size_t value_depth(const vm_value::ReadyValue& value, std::size_t limit) {
  return std::min(value.depth(), limit + 1);
}

std::size_t value_depth(const vm_value::PromiseValue& value, std::size_t limit) {
  return value.is_ready() ? value_depth(value.ready(), limit) : 0;
}

}  // namespace trelvon::vm_runtime_core
