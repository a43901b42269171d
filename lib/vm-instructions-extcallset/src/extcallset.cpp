#include <trelvon/vm_instructions_extcallset/extcallset.hpp>

namespace trelvon::vm_instructions_extcallset {

std::string ActionCall::debug() const {
  std::string out =
      "ActionCall { dst: " + dst.debug() + ", action_ref: " + action_ref.debug() + ", args: [";
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ", ";
    out += args[k].debug();
  }
  out += "], resume: " + resume.debug() + " }";
  return out;
}

std::string Sleep::debug() const {
  return "Sleep { dst: " + dst.debug() + ", duration: " + duration.debug() +
         ", resume: " + resume.debug() + ", unskippable: " + (unskippable ? "true" : "false") +
         " }";
}

std::string ExtCallSet::debug() const {
  return std::visit([](const auto& i) { return i.debug(); }, instruction);
}

}  // namespace trelvon::vm_instructions_extcallset
