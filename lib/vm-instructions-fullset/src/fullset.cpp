/*
 * Prints an instruction as its set name around the member's own debug form, and defines the codec
 * that stores the same name as the key.
 */
#include <trelvon/vm_instructions_fullset/fullset.hpp>

namespace trelvon::vm_instructions_fullset {

std::string FullSet::debug() const {
  // Looked up by the variant's index, so the order must match the alternatives of
  // FullSet::instruction.
  static constexpr std::string_view names[] = {"CoreSet", "ExtCallSet", "PureSet"};
  return std::string(names[instruction.index()]) + "(" +
         std::visit([](const auto& member) { return member.debug(); }, instruction) + ")";
}

}  // namespace trelvon::vm_instructions_fullset

namespace trelvon::msgpack {
namespace {
struct FullSetTable {
  using T = vm_instructions_fullset::FullSet;
  static constexpr std::string_view expecting = "enum FullSet";
  // The order fixes the accepted indices: 0 is CoreSet, 2 is PureSet.
  static constexpr std::array variants{
      newtype_variant<T, vm_instructions_coreset::CoreSet>("CoreSet"),
      newtype_variant<T, vm_instructions_extcallset::ExtCallSet>("ExtCallSet"),
      newtype_variant<T, vm_instructions_pureset::PureSet>("PureSet"),
  };
};
}  // namespace

TRELVON_MSGPACK_DEFINE_VARIANT_CODEC(vm_instructions_fullset::FullSet, FullSetTable)
}  // namespace trelvon::msgpack
