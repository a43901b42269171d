/*
 * Checks the stored bytes of nested executables in both directions, the messages for malformed
 * containers, and the lookups that return null past the end of a container.
 */
#include <trelvon/vm_bytecode/executable.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_bytecode {
namespace {

// The containers do not depend on the instruction type; plain numbers stand in for it here
// (the full instruction set's executable is tested with the instruction sets).
using Exe = Executable<std::uint64_t>;

TEST(Executable, EmptyContainersRoundTrip) {
  struct Case {
    Exe exe;
    msgpack::Bytes bytes;
  };
  // The second case reads as one field (0x91), one function (0x91) of two fields (0x92), no states
  // (0x90) and 3 registers. A record with a single field still has its own array, so an empty
  // executable takes two bytes.
  const Case cases[] = {
      {Exe{}, {0x91, 0x90}},
      {Exe{{Function<std::uint64_t>{{}, 3}}}, {0x91, 0x91, 0x92, 0x90, 0x03}},
      {Exe{{Function<std::uint64_t>{{State<std::uint64_t>{}}, 0}}},
       {0x91, 0x91, 0x92, 0x91, 0x91, 0x90, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msgpack::encode(c.exe), c.bytes);
    EXPECT_EQ(msgpack::decode<Exe>(c.bytes).value(), c.exe);
  }
}

TEST(Executable, ReadingErrorsNameTheContainer) {
  struct Case {
    msgpack::Bytes bytes;
    std::string error;
  };
  // Binary data (0xc4) counts as a sequence of bytes: with length 0 the record lacks its first
  // field, with one byte that byte is offered as the function list and refused.
  const Case cases[] = {
      {{0xc4, 0x00}, "invalid length 0, expected struct Executable with 1 element"},
      {{0xc4, 0x01, 0x05}, "invalid type: integer `5`, expected a sequence"},
      {{0x91, 0x91, 0x91, 0x90}, "invalid length 1, expected struct Function with 2 elements"},
      {{0x91, 0x91, 0x92, 0x91, 0x90, 0x00},
       "invalid length 0, expected struct State with 1 element"},
      {{0x91, 0x91, 0xc0}, "invalid type: unit value, expected struct Function"},
      {{0x92, 0x90, 0x90}, "array had incorrect length, expected 1"},
      // A function map naming num_regs twice.
      {{0x91, 0x91, 0x83, 0x01, 0x03, 0x00, 0x90, 0x01, 0x04}, "duplicate field `num_regs`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = msgpack::decode<Exe>(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Executable, LookupsByIdentifier) {
  const Exe exe{{Function<std::uint64_t>{{State<std::uint64_t>{{9}}}, 1}}};
  ASSERT_NE(exe.function(vm_bytecode_core::FunctionId{0}), nullptr);
  EXPECT_EQ(exe.function(vm_bytecode_core::FunctionId{1}), nullptr);
  // The executable has one function with one state, so position 0 is found and position 1 equals
  // the size and gives null. The pointer is asserted before it is dereferenced below.
  const auto* state =
      exe.function(vm_bytecode_core::FunctionId{0})->state(vm_bytecode_core::StateId{0});
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(*state->instruction(vm_bytecode_core::InstructionId{0}), 9u);
  EXPECT_EQ(state->instruction(vm_bytecode_core::InstructionId{1}), nullptr);
}

}  // namespace
}  // namespace trelvon::vm_bytecode
