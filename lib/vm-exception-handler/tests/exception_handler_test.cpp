/*
 * Pins the stored bytes and the debug text of ExceptionHandler. A table of cases is encoded,
 * decoded and printed, and then hand-written input checks the map form and the exact messages for
 * a missing field and a short array.
 */
#include <trelvon/vm_exception_handler/exception_handler.hpp>

#include <trelvon/msgpack/hex.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_exception_handler {
namespace {

using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;

TEST(ExceptionHandler, StoredAndDebugForms) {
  struct Case {
    ExceptionHandler handler;
    msgpack::Bytes bytes;
    std::string debug;
  };
  // The first case has everything optional left out: 90 is an empty array and c0 is nil. In the
  // second, state 200 is above 127 and so takes the two bytes cc c8, while register 3 fits in one.
  const Case cases[] = {
      {{StateId{7}, {}, std::nullopt},
       {0x93, 0x07, 0x90, 0xc0},
       "ExceptionHandler { handler_state: s7, exception_types: [], exception_dst: None }"},
      {{StateId{200}, {"TypeError", "IndexError"}, RegisterId{3}},
       {0x93, 0xcc, 0xc8, 0x92, 0xa9, 'T', 'y', 'p', 'e', 'E', 'r', 'r', 'o',
        'r',  0xaa, 'I',  'n',  'd',  'e', 'x', 'E', 'r', 'r', 'o', 'r', 0x03},
       R"(ExceptionHandler { handler_state: s200, exception_types: ["TypeError", "IndexError"], exception_dst: Some(r3) })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(msgpack::encode(c.handler), c.bytes);
    EXPECT_EQ(msgpack::decode<ExceptionHandler>(c.bytes).value(), c.handler);
    EXPECT_EQ(c.handler.debug(), c.debug);
  }
  // The map form may leave out the optional register, and takes keys in any order.
  auto without_dst = msgpack::decode<ExceptionHandler>(msgpack::from_hex(
      "82 af 65 78 63 65 70 74 69 6f 6e 5f 74 79 70 65 73 91 a1 45 "
      "ad 68 61 6e 64 6c 65 72 5f 73 74 61 74 65 07"));
  ASSERT_TRUE(without_dst) << without_dst.error().message();
  EXPECT_EQ(*without_dst, (ExceptionHandler{StateId{7}, {"E"}, std::nullopt}));
  // A map with one entry, whose key 1 is the position of exception_types, so handler_state is the
  // field found missing.
  auto without_state = msgpack::decode<ExceptionHandler>(msgpack::from_hex("81 01 90"));
  ASSERT_FALSE(without_state);
  EXPECT_EQ(without_state.error().message(), "missing field `handler_state`");
  // 92 announces two elements where three are required; unlike in the map form, the register
  // cannot be left out.
  auto short_array = msgpack::decode<ExceptionHandler>(msgpack::Bytes{0x92, 0x07, 0x90});
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message(),
            "invalid length 2, expected struct ExceptionHandler with 3 elements");
}

}  // namespace
}  // namespace trelvon::vm_exception_handler
