#include <trelvon/vm_instructions_fullset/fullset.hpp>

namespace trelvon::vm_instructions_fullset {

std::string FullSet::debug() const {
  static constexpr std::string_view names[] = {"CoreSet", "ExtCallSet", "PureSet"};
  return std::string(names[instruction.index()]) + "(" +
         std::visit([](const auto& member) { return member.debug(); }, instruction) + ")";
}

}  // namespace trelvon::vm_instructions_fullset
