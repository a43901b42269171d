/*
 * Pins the debug text of the identifier types, their shortest msgpack integer forms, and the exact
 * messages produced when a stored identifier cannot be read.
 */
#include <trelvon/vm_bytecode_core/ids.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_bytecode_core {
namespace {

TEST(Ids, DebugAndStoredForms) {
  EXPECT_EQ(FunctionId{0}.debug(), "f0");
  EXPECT_EQ(StateId{3}.debug(), "s3");
  EXPECT_EQ(RegisterId{7}.debug(), "r7");
  EXPECT_EQ(msgpack::encode(StateId{200}), (msgpack::Bytes{0xcc, 0xc8}));
  // 4294967296 is 2^32, one past the largest 32-bit value, so it needs the 0xcf form with eight
  // big-endian bytes.
  EXPECT_EQ(msgpack::encode(FunctionId{4294967296}),
            (msgpack::Bytes{0xcf, 0, 0, 0, 1, 0, 0, 0, 0}));
  // 0xd0 marks a signed 8-bit integer; a non-negative value in a signed form is still accepted as
  // an identifier.
  EXPECT_EQ(msgpack::decode<RegisterId>(msgpack::Bytes{0xd0, 0x03}).value(), RegisterId{3});
}

TEST(Ids, ReadingErrors) {
  struct Case {
    msgpack::Bytes blob;
    std::string error;
  };
  // 0xfd read as a signed byte is 253 - 256 = -3, hence the third message.
  const Case cases[] = {
      {{0xa1, 0x33}, "wrong msgpack marker FixStr(1)"},
      {{0xc0}, "invalid type: unit value, expected u64"},
      {{0xd0, 0xfd}, "invalid value: integer `-3`, expected u64"},
      {{0x91, 0x03}, "wrong msgpack marker FixArray(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = msgpack::decode<RegisterId>(c.blob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A byte of binary data offered as an identifier names the identifier's type.
  auto listed = msgpack::decode<std::vector<StateId>>(msgpack::Bytes{0xc4, 0x01, 0x05});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "invalid type: integer `5`, expected tuple struct StateId");
  EXPECT_EQ(FunctionIdTooBigError{}.message(), "function id");
  EXPECT_EQ(RegisterIdTooBigError{}.message(), "register id");
}

}  // namespace
}  // namespace trelvon::vm_bytecode_core
