/*
 * Checks the bytes and debug text of ActionRef, then the other inputs its decoder accepts or
 * rejects. Each test loops over a table of hex strings, and the trace names the row that failed.
 */
#include <trelvon/action_core/action_ref.hpp>
#include <trelvon/msgpack/hex.hpp>

#include <gtest/gtest.h>

namespace trelvon::action_core {
namespace {

using msgpack::from_hex;
using msgpack::to_hex;

TEST(ActionRef, StoredAndDebugForms) {
  struct Case {
    ActionRef ref;
    std::string_view bytes;
    std::string_view debug;
  };
  // The rows cover both states of module_name: nil is c0, while "tools" is a5 and five bytes.
  // Empty call_args still take their place, as 90.
  const Case cases[] = {
      {{"send", std::nullopt, {"to", "body"}},
       "93 a4 73 65 6e 64 c0 92 a2 74 6f a4 62 6f 64 79",
       R"(ActionRef { action_name: "send", module_name: None, call_args: ["to", "body"] })"},
      {{"fetch", "tools", {}},
       "93 a5 66 65 74 63 68 a5 74 6f 6f 6c 73 90",
       R"(ActionRef { action_name: "fetch", module_name: Some("tools"), call_args: [] })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(to_hex(msgpack::encode(c.ref)), c.bytes);
    EXPECT_EQ(msgpack::decode<ActionRef>(from_hex(c.bytes)).value(), c.ref);
    EXPECT_EQ(c.ref.debug(), c.debug);
  }
}

TEST(ActionRef, ReadingAlternativesAndErrors) {
  // A map of two entries (82) without module_name, which reads as nullopt; the other two fields
  // are required, as the missing field rows below show.
  auto map_form = msgpack::decode<ActionRef>(
      from_hex("82 ab 61 63 74 69 6f 6e 5f 6e 61 6d 65 a1 78 a9 63 61 6c 6c 5f 61 72 67 73 90"));
  ASSERT_TRUE(map_form) << map_form.error().message();
  EXPECT_EQ(*map_form, (ActionRef{"x", std::nullopt, {}}));
  struct Case {
    std::string_view bytes;
    std::string_view error;
  };
  const Case cases[] = {
      {"92 a1 78 c0", "invalid length 2, expected struct ActionRef with 3 elements"},
      {"94 a1 78 c0 90 c0", "array had incorrect length, expected 3"},
      {"81 a9 63 61 6c 6c 5f 61 72 67 73 90", "missing field `action_name`"},
      {"81 ab 61 63 74 69 6f 6e 5f 6e 61 6d 65 a1 78", "missing field `call_args`"},
      {"93 a1 78 05 90", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = msgpack::decode<ActionRef>(from_hex(c.bytes));
    // Has to be fatal, since error() is read next and r must not hold a value there.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace trelvon::action_core
