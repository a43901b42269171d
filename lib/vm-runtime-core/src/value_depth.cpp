#include <trelvon/vm_runtime_core/value_depth.hpp>

#include <algorithm>

namespace trelvon::vm_runtime_core {

namespace {

std::size_t depth_of(const vm_value::ReadyValue& v, std::size_t budget);

std::size_t depth_of(const vm_value::PromiseValue& v, std::size_t budget) {
  return v.is_ready() ? depth_of(v.ready(), budget) : 0;
}

// `budget` is how many more container levels may be entered before counting stops; a result
// above `budget` means "deeper than allowed" without saying how much deeper.
std::size_t depth_of(const vm_value::ReadyValue& v, std::size_t budget) {
  const bool container = v.is_list() || v.is_dict() || v.is_exception();
  if (!container) return 0;
  if (budget == 0) return 1;
  std::size_t deepest = 0;
  if (v.is_list()) {
    for (const auto& e : v.as_list()) {
      deepest = std::max(deepest, depth_of(e, budget - 1));
      if (deepest >= budget) break;
    }
  } else if (v.is_dict()) {
    for (const auto& e : v.as_dict().entries()) {
      deepest = std::max(deepest, depth_of(e.value, budget - 1));
      if (deepest >= budget) break;
    }
  } else {
    deepest = depth_of(v.as_exception().details, budget - 1);
  }
  return deepest + 1;
}

}  // namespace

std::size_t value_depth(const vm_value::ReadyValue& value, std::size_t limit) {
  return depth_of(value, limit);
}

std::size_t value_depth(const vm_value::PromiseValue& value, std::size_t limit) {
  return depth_of(value, limit);
}

}  // namespace trelvon::vm_runtime_core
