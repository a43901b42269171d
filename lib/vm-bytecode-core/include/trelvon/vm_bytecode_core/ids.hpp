// Index types of the bytecode: FunctionId, StateId, InstructionId and RegisterId.
//
//   FunctionId f{0};           // the entry function
//   f.debug();                 // "f0"
//   msgpack::encode(StateId{200});   // cc c8
//
// Each wraps one unsigned 64-bit position counting from 0 and is a type of its own, so one
// cannot be passed where another is meant. Stored as the bare unsigned number (never as a
// one-element array); InstructionId is never stored. Plain values: copy freely, any thread.
#pragma once

#include <trelvon/msgpack/codec.hpp>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::vm_bytecode_core {

// A position that does not fit an identifier. With 64-bit identifiers and 64-bit sizes no vector
// in memory reaches it; the types exist for the conversions that check anyway.
struct FunctionIdTooBigError {
  [[nodiscard]] std::string message() const { return "function id"; }
  [[nodiscard]] std::string debug() const { return "FunctionIdTooBigError"; }
};
struct StateIdTooBigError {
  [[nodiscard]] std::string message() const { return "state id"; }
  [[nodiscard]] std::string debug() const { return "StateIdTooBigError"; }
};
struct InstructionIdTooBigError {
  [[nodiscard]] std::string message() const { return "instruction id"; }
  [[nodiscard]] std::string debug() const { return "InstructionIdTooBigError"; }
};
struct RegisterIdTooBigError {
  [[nodiscard]] std::string message() const { return "register id"; }
  [[nodiscard]] std::string debug() const { return "RegisterIdTooBigError"; }
};

static_assert(sizeof(std::size_t) <= sizeof(std::uint64_t), "positions fit 64-bit identifiers");

#define TRELVON_BYTECODE_ID(Name, letter)                                              \
  struct Name {                                                                        \
    std::uint64_t value = 0;                                                           \
    [[nodiscard]] std::size_t position() const { return value; }                       \
    [[nodiscard]] std::string debug() const { return letter + std::to_string(value); } \
    friend auto operator<=>(const Name&, const Name&) = default;                       \
  };

TRELVON_BYTECODE_ID(FunctionId, "f")
TRELVON_BYTECODE_ID(StateId, "s")
TRELVON_BYTECODE_ID(RegisterId, "r")
#undef TRELVON_BYTECODE_ID

// The position of an instruction in its state; never stored and never printed.
struct InstructionId {
  std::uint64_t value = 0;
  [[nodiscard]] std::size_t position() const { return value; }
  friend auto operator<=>(const InstructionId&, const InstructionId&) = default;
};

}  // namespace trelvon::vm_bytecode_core

namespace trelvon::msgpack {
template <>
struct Codec<vm_bytecode_core::FunctionId> : U64NewtypeCodec<vm_bytecode_core::FunctionId> {
  static constexpr std::string_view expecting = "tuple struct FunctionId";
};
template <>
struct Codec<vm_bytecode_core::StateId> : U64NewtypeCodec<vm_bytecode_core::StateId> {
  static constexpr std::string_view expecting = "tuple struct StateId";
};
template <>
struct Codec<vm_bytecode_core::RegisterId> : U64NewtypeCodec<vm_bytecode_core::RegisterId> {
  static constexpr std::string_view expecting = "tuple struct RegisterId";
};
}  // namespace trelvon::msgpack
