/*
 * Measures how many protobuf message levels a value takes, descending with a shrinking budget and
 * stopping at the first element that exceeds it.
 */
#include <trelvon/vm_value_python_convert_proto/levels.hpp>

#include <algorithm>

namespace trelvon::vm_value_python_convert_proto {

// Returns the exact depth when it fits the budget, otherwise budget + 1. A list holding an Int
// takes 2 + 2 = 4; with budget 3 the Int exceeds the 1 level left, and the answer is again 4,
// meaning too deep.
std::size_t MessageLevels::walk(const vm_value::ReadyValue& value, std::size_t budget) {
  using Kind = vm_value::ReadyValue::Kind;
  // Value + PrimitiveValue | ListValue | DictValue | ExceptionValue.
  std::size_t own = 2;
  switch (value.kind()) {
    case Kind::List:
    case Kind::Exception:
      break;
    case Kind::Dict:
      if (!value.as_dict().empty()) own = 3;  // DictEntry between the map and its values
      break;
    default:
      return std::min(own, budget + 1);
  }
  const bool remember = value.shares_payload();
  if (remember) {
    if (auto it = exact_.find(value.payload_identity()); it != exact_.end()) {
      return std::min(it->second, budget + 1);
    }
  }
  // Must precede the subtraction, which would wrap around.
  if (own > budget) return budget + 1;
  const std::size_t left = budget - own;
  std::size_t inner = 0;
  // False once an element is deeper than what is left: the value is past the budget.
  const auto element = [&](const vm_value::PromiseValue& e) {
    const std::size_t levels = e.is_pending() ? 2 : walk(e.ready(), left);
    inner = std::max(inner, levels);
    return levels <= left;
  };
  switch (value.kind()) {
    case Kind::List:
      for (const auto& item : value.as_list()) {
        if (!element(item)) return budget + 1;
      }
      break;
    case Kind::Dict:
      for (const auto& entry : value.as_dict().entries()) {
        if (!element(entry.value)) return budget + 1;
      }
      break;
    default:
      if (!element(value.as_exception().details)) return budget + 1;
      break;
  }
  const std::size_t levels = own + inner;
  // Only completed walks are remembered; a cut-off result depends on its budget.
  if (remember) exact_.emplace(value.payload_identity(), levels);
  return levels;
}

}  // namespace trelvon::vm_value_python_convert_proto
