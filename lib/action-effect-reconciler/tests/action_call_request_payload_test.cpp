/*
 * Pins down the MessagePack form of an action call request, using one shared codec. Encoding must
 * give a two-element array, the action reference and then the arguments, while decoding must also
 * accept a map keyed by field name. Each test walks a table whose bytes are written as hex pairs
 * mixed with quoted text, which from_hex_and_text turns into raw bytes. The last table fixes the
 * error text for malformed input.
 */
#include <trelvon/action_effect_reconciler/action_call_request_payload.hpp>
#include <trelvon/msgpack/hex.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_value/value.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::action_effect_reconciler {
namespace {

using action_core::ActionRef;
using msgpack::to_hex;
using vm_codec_msgpack::MsgPackCodec;
using vm_value::ReadyValue;
using Payload = ActionCallRequestPayload<ReadyValue>;

const MsgPackCodec codec;

// Shared by the array and map tables, so both forms are held to one value; changing it means
// changing their bytes too. Each argument is a one-entry map from variant name to value: 81 a6
// "String" a3 "bob".
Payload send_payload() {
  return Payload{ActionRef{"send", std::nullopt, {"to", "n"}},
                 {ReadyValue::from_string("bob"), ReadyValue::from_int(5)}};
}

TEST(ActionCallRequestPayload, WrittenPositionally) {
  struct Case {
    std::string_view what;
    Payload payload;
    std::string_view bytes;
  };
  // A one-byte array header (90 to 9f) holds at most 15 elements, so 16 is the smallest count that
  // needs dc and a two-byte length, 00 10.
  std::vector<ReadyValue> sixteen(16, ReadyValue::none());
  const Case cases[] = {
      {"no arguments", Payload{ActionRef{"ping", std::nullopt, {}}, {}},
       R"(92 93 a4 "ping" c0 90 90)"},
      {"two arguments", send_payload(),
       R"(92 93 a4 "send" c0 92 a2 "to" a1 "n" 92 81 a6 "String" a3 "bob" 81 a3 "Int" 05)"},
      {"module name", Payload{ActionRef{"f", "tools", {"x"}}, {ReadyValue::from_bool(false)}},
       R"(92 93 a1 "f" a5 "tools" 91 a1 "x" 91 81 a4 "Bool" c2)"},
      {"sixteen arguments take an array 16 header",
       Payload{ActionRef{"g", std::nullopt, {}}, sixteen},
       R"(92 93 a1 "g" c0 90 dc 00 10 a4 "None" a4 "None" a4 "None" a4 "None" a4 "None"
          a4 "None" a4 "None" a4 "None" a4 "None" a4 "None" a4 "None" a4 "None" a4 "None"
          a4 "None" a4 "None" a4 "None")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    msgpack::Bytes out;
    ASSERT_TRUE(codec.encode(out, c.payload));
    std::string expected{c.bytes};
    std::erase(expected, '\n');
    EXPECT_EQ(to_hex(out), to_hex(msgpack::from_hex_and_text(expected)));
    // Decoding the codec's own output shows that the round trip loses nothing, the absent module
    // name (c0) included.
    auto back = codec.decode<Payload>(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.payload);
  }
}

// Keys may come in either order and as text or binary (c4 0a is a binary key of ten bytes). An
// unknown key's value must be skipped whole, here the array 92 01 c0, or the next key would be
// read from inside it.
TEST(ActionCallRequestPayload, ReadsTheMapForm) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"names in order",
       R"(82 aa "action_ref" 93 a4 "send" c0 92 a2 "to" a1 "n" a9 "arguments"
          92 81 a6 "String" a3 "bob" 81 a3 "Int" 05)"},
      {"an unknown key skipped, names reversed",
       R"(83 a9 "arguments" 92 81 a6 "String" a3 "bob" 81 a3 "Int" 05 a5 "extra" 92 01 c0
          aa "action_ref" 93 a4 "send" c0 92 a2 "to" a1 "n")"},
      {"binary keys", R"(82 c4 0a "action_ref" 93 a4 "send" c0 92 a2 "to" a1 "n"
          c4 09 "arguments" 92 81 a6 "String" a3 "bob" 81 a3 "Int" 05)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto back = codec.decode<Payload>(msgpack::from_hex_and_text(c.bytes));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, send_payload());
  }
}

// Messages are compared in full, so rewording one breaks its case. Too short an array reports the
// length found, while too long a one has a message of its own.
TEST(ActionCallRequestPayload, DecodeErrors) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
    std::string_view message;
  };
  const Case cases[] = {
      {"empty array", "90",
       "invalid length 0, expected struct ActionCallRequestPayload with 2 elements"},
      {"one element", R"(91 93 a4 "ping" c0 90)",
       "invalid length 1, expected struct ActionCallRequestPayload with 2 elements"},
      {"three elements", R"(93 93 a4 "ping" c0 90 90 c0)",
       "array had incorrect length, expected 2"},
      {"map without arguments", R"(81 aa "action_ref" 93 a4 "ping" c0 90)",
       "missing field `arguments`"},
      {"not a record", "c0", "invalid type: unit value, expected struct ActionCallRequestPayload"},
      {"an argument that is not a value", R"(92 93 a4 "ping" c0 90 91 c3)",
       "invalid type: boolean `true`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto back = codec.decode<Payload>(msgpack::from_hex_and_text(c.bytes));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), c.message);
  }
}

}  // namespace
}  // namespace trelvon::action_effect_reconciler
