#include <trelvon/vm_instructions_pureset/pureset.hpp>

#include <trelvon/debug_form/debug_form.hpp>

namespace trelvon::vm_instructions_pureset {

using debug_form::list_debug;

std::string LoadConst::debug() const {
  return "LoadConst { dst: " + dst.debug() + ", value: " + value.debug() + " }";
}
std::string Copy::debug() const {
  return "Copy { dst: " + dst.debug() + ", src: " + src.debug() + " }";
}
std::string Binary::debug() const {
  return "Binary { kind: " + std::string(debug_name(kind)) + ", op: " + op.debug() + " }";
}
std::string Unary::debug() const {
  return "Unary { kind: " + std::string(debug_name(kind)) + ", op: " + op.debug() + " }";
}
std::string Length::debug() const {
  return "Length { dst: " + dst.debug() + ", src: " + src.debug() + " }";
}
std::string Index::debug() const {
  return "Index { dst: " + dst.debug() + ", object: " + object.debug() +
         ", index: " + index.debug() + " }";
}
std::string Dot::debug() const {
  return "Dot { dst: " + dst.debug() + ", object: " + object.debug() +
         ", attribute: " + debug_form::quoted(attribute) + " }";
}
std::string MakeList::debug() const {
  return "MakeList { dst: " + dst.debug() + ", items: " + list_debug(items) + " }";
}
std::string ListAppend::debug() const {
  return "ListAppend { dst: " + dst.debug() + ", list: " + list.debug() +
         ", item: " + item.debug() + " }";
}
std::string MakeDict::debug() const {
  return "MakeDict { dst: " + dst.debug() + ", entries: " + list_debug(entries) + " }";
}
std::string MakeException::debug() const {
  return "MakeException { dst: " + dst.debug() + ", type_id: " + type_id.debug() +
         ", details: " + details.debug() + " }";
}

std::string PureSet::debug() const {
  return std::visit([](const auto& i) { return i.debug(); }, instruction);
}

}  // namespace trelvon::vm_instructions_pureset
