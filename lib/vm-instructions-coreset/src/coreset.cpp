#include <trelvon/vm_instructions_coreset/coreset.hpp>

#include <trelvon/debug_form/debug_form.hpp>

namespace trelvon::vm_instructions_coreset {

using debug_form::list_debug;

std::string SelectArm::debug() const {
  return "SelectArm { src: " + src.debug() + ", dst: " + dst.debug() +
         ", resume: " + resume.debug() + " }";
}
std::string Call::debug() const {
  return "Call { dst: " + dst.debug() + ", function_id: " + function_id.debug() +
         ", args: " + list_debug(args) + " }";
}
std::string Await::debug() const {
  return "Await { dst: " + dst.debug() + ", src: " + src.debug() + ", resume: " + resume.debug() +
         " }";
}
std::string Select::debug() const {
  return "Select { arms: " + list_debug(arms) + " }";
}
std::string PushExceptionHandlers::debug() const {
  return "PushExceptionHandlers { handlers: " + list_debug(handlers) + " }";
}
std::string PopExceptionHandlers::debug() const {
  return "PopExceptionHandlers { count: " + std::to_string(count) + " }";
}
std::string Jump::debug() const {
  return "Jump { target_state: " + target_state.debug() + " }";
}
std::string JumpIf::debug() const {
  return "JumpIf { target_state: " + target_state.debug() + ", cond: " + cond.debug() + " }";
}
std::string Raise::debug() const {
  return "Raise { src: " + src.debug() + " }";
}
std::string Return::debug() const {
  return "Return { src: " + src.debug() + " }";
}

std::string CoreSet::debug() const {
  return std::visit([](const auto& i) { return i.debug(); }, instruction);
}

}  // namespace trelvon::vm_instructions_coreset
