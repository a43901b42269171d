/*
 * Renders the instructions as debug text and describes to the msgpack codec how they are stored.
 * The debug methods nest: an instruction's text embeds that of its registers and operand records,
 * and `PureSet::debug` picks the instruction held. For storage, one table per instruction lists
 * its fields, `PureSetTable` lists the instructions, and the macros at the end tie the types to
 * their tables. Names and positions in the tables are part of the stored format, so changing
 * either changes which data can be read back.
 */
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
  // The name is a string_view, so it is made a string before it is joined with +.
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
  // The attribute is text rather than a register, so it is printed in quotes, as in `attribute:
  // "name"`.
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

// Adds no wrapper of its own: a held Copy prints as `Copy { dst: r3, src: r1 }`. The visit
// compiles only while every alternative has a `debug()`.
std::string PureSet::debug() const {
  return std::visit([](const auto& i) { return i.debug(); }, instruction);
}

}  // namespace trelvon::vm_instructions_pureset

namespace trelvon::msgpack {

namespace {
// Defines `<Type>Table` for one instruction. The alias `T` comes before `fields` because the field
// arguments expand inside the struct and name members as `&T::dst`. `Count` is a string literal,
// since it is pasted between two others, and nothing ties it to the number of fields: keep them
// equal, as it shows up in messages such as "expected struct variant PureSet::Copy with 2
// elements".
#define TRELVON_PURESET_RECORD(Type, Count, ...)                                                   \
  struct Type##Table {                                                                             \
    using T = vm_instructions_pureset::Type;                                                       \
    static constexpr RecordText text{"struct variant PureSet::" #Type,                             \
                                     "struct variant PureSet::" #Type " with " Count " elements"}; \
    static constexpr std::array fields{__VA_ARGS__};                                               \
  };

// Field order is the order of the stored array: a Copy with dst 3 and src 1 is written as 92 03
// 01. Reading also takes a map keyed by field name or by position, so both the names and the order
// matter.
TRELVON_PURESET_RECORD(LoadConst, "2", field<&T::dst>("dst"), field<&T::value>("value"))
TRELVON_PURESET_RECORD(Copy, "2", field<&T::dst>("dst"), field<&T::src>("src"))
TRELVON_PURESET_RECORD(Binary, "2", field<&T::kind>("kind"), field<&T::op>("op"))
TRELVON_PURESET_RECORD(Unary, "2", field<&T::kind>("kind"), field<&T::op>("op"))
TRELVON_PURESET_RECORD(Length, "2", field<&T::dst>("dst"), field<&T::src>("src"))
TRELVON_PURESET_RECORD(Index, "3", field<&T::dst>("dst"), field<&T::object>("object"),
                       field<&T::index>("index"))
TRELVON_PURESET_RECORD(Dot, "3", field<&T::dst>("dst"), field<&T::object>("object"),
                       field<&T::attribute>("attribute"))
TRELVON_PURESET_RECORD(MakeList, "2", field<&T::dst>("dst"), field<&T::items>("items"))
TRELVON_PURESET_RECORD(ListAppend, "3", field<&T::dst>("dst"), field<&T::list>("list"),
                       field<&T::item>("item"))
TRELVON_PURESET_RECORD(MakeDict, "2", field<&T::dst>("dst"), field<&T::entries>("entries"))
TRELVON_PURESET_RECORD(MakeException, "3", field<&T::dst>("dst"), field<&T::type_id>("type_id"),
                       field<&T::details>("details"))
#undef TRELVON_PURESET_RECORD

struct PureSetTable {
  using T = vm_instructions_pureset::PureSet;
  static constexpr std::string_view expecting = "enum PureSet";
  // The position is the variant's index, which a reader accepts in place of the name: 1 means
  // Copy. Eleven entries make 0 to 10 the valid range. Add new instructions at the end, because
  // inserting one earlier would shift the meaning of the indexes after it.
  static constexpr std::array variants{
      record_variant<T, vm_instructions_pureset::LoadConst>("LoadConst"),
      record_variant<T, vm_instructions_pureset::Copy>("Copy"),
      record_variant<T, vm_instructions_pureset::Binary>("Binary"),
      record_variant<T, vm_instructions_pureset::Unary>("Unary"),
      record_variant<T, vm_instructions_pureset::Length>("Length"),
      record_variant<T, vm_instructions_pureset::Index>("Index"),
      record_variant<T, vm_instructions_pureset::Dot>("Dot"),
      record_variant<T, vm_instructions_pureset::MakeList>("MakeList"),
      record_variant<T, vm_instructions_pureset::ListAppend>("ListAppend"),
      record_variant<T, vm_instructions_pureset::MakeDict>("MakeDict"),
      record_variant<T, vm_instructions_pureset::MakeException>("MakeException"),
  };
};
}  // namespace

// The tables above are local to this file; these lines connect them to the types, one pair each,
// with `PureSet` after the instructions it holds.
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_pureset::LoadConst, LoadConstTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_pureset::Copy, CopyTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_pureset::Binary, BinaryTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_pureset::Unary, UnaryTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_pureset::Length, LengthTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_pureset::Index, IndexTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_pureset::Dot, DotTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_pureset::MakeList, MakeListTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_pureset::ListAppend, ListAppendTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_pureset::MakeDict, MakeDictTable)
TRELVON_MSGPACK_DEFINE_RECORD_CODEC(vm_instructions_pureset::MakeException, MakeExceptionTable)
TRELVON_MSGPACK_DEFINE_VARIANT_CODEC(vm_instructions_pureset::PureSet, PureSetTable)

}  // namespace trelvon::msgpack
