// PureSet: the value instructions of the workflow VM. Each reads registers of the running frame,
// computes one value and writes it into one register.
//
//   PureSet copy{Copy{RegisterId{3}, RegisterId{1}}};
//   copy.debug();            // Copy { dst: r3, src: r1 }
//   msgpack::encode(copy);   // 81 a4 "Copy" 92 03 01
//
// Every variant is a record (Binary and Unary take their destination from their operand
// record). Stored as a one-entry map from the variant name to the array of its fields; read also
// by index and with the fields as a map. Immutable once read; any thread.
#pragma once

#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_bytecode_core/ids.hpp>
#include <trelvon/vm_compiler_for_ast_old_const_value/const_value.hpp>
#include <trelvon/vm_instructions_pureset/operators.hpp>

#include <string>
#include <variant>
#include <vector>

namespace trelvon::vm_instructions_pureset {

using vm_compiler_for_ast_old_const_value::ConstValue;

#define TRELVON_PURE_INSTRUCTION(Name, ...)                     \
  struct Name {                                                 \
    __VA_ARGS__                                                 \
    [[nodiscard]] std::string debug() const;                    \
    friend bool operator==(const Name&, const Name&) = default; \
  };

TRELVON_PURE_INSTRUCTION(LoadConst, RegisterId dst; ConstValue value;)
TRELVON_PURE_INSTRUCTION(Copy, RegisterId dst; RegisterId src;)
TRELVON_PURE_INSTRUCTION(Binary, BinaryOpKind kind = BinaryOpKind::Add; BinaryOp op;)
TRELVON_PURE_INSTRUCTION(Unary, UnaryOpKind kind = UnaryOpKind::Neg; UnaryOp op;)
TRELVON_PURE_INSTRUCTION(Length, RegisterId dst; RegisterId src;)
TRELVON_PURE_INSTRUCTION(Index, RegisterId dst; RegisterId object; RegisterId index;)
TRELVON_PURE_INSTRUCTION(Dot, RegisterId dst; RegisterId object; std::string attribute;)
TRELVON_PURE_INSTRUCTION(MakeList, RegisterId dst; std::vector<RegisterId> items;)
TRELVON_PURE_INSTRUCTION(ListAppend, RegisterId dst; RegisterId list; RegisterId item;)
TRELVON_PURE_INSTRUCTION(MakeDict, RegisterId dst; std::vector<DictEntry> entries;)
TRELVON_PURE_INSTRUCTION(MakeException, RegisterId dst; RegisterId type_id; RegisterId details;)
#undef TRELVON_PURE_INSTRUCTION

struct PureSet {
  std::variant<LoadConst, Copy, Binary, Unary, Length, Index, Dot, MakeList, ListAppend, MakeDict,
               MakeException>
      instruction;

  // The variant's own form: Copy { dst: r3, src: r1 }.
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const PureSet&, const PureSet&) = default;
};

}  // namespace trelvon::vm_instructions_pureset

namespace trelvon::msgpack {
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::LoadConst)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::Copy)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::Binary)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::Unary)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::Length)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::Index)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::Dot)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::MakeList)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::ListAppend)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::MakeDict)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::MakeException)
TRELVON_MSGPACK_DECLARE_CODEC(vm_instructions_pureset::PureSet)
}  // namespace trelvon::msgpack
