/*
 * Pins how finished action calls are stored in MessagePack and what the reader accepts. One test
 * fixes the exact bytes written, one sends values through encode and decode, and a table feeds
 * hand-written bytes to the decoder and compares the error text. The last test covers completions
 * whose loss type cannot be constructed.
 */
#include <trelvon/action_runtime_core/completions_provider.hpp>
#include <trelvon/action_runtime_core/requester.hpp>
#include <trelvon/msgpack/hex.hpp>
#include <trelvon/vm_value/value.hpp>

#include <gtest/gtest.h>

namespace trelvon::action_runtime_core {
namespace {

using msgpack::from_hex;
using msgpack::to_hex;
using vm_value::ReadyValue;
using Outcome = ActionCallOutcome<ReadyValue>;
using Result = ActionCallResult<ReadyValue>;
using OutcomeException = vm_runtime_exception::Exception<ReadyValue>;

// The outer braces initialise the struct and the inner ones its variant, where the argument's type
// picks the alternative.
Outcome value(ReadyValue v) {
  return Outcome{{std::move(v)}};
}
Outcome raised(std::string type, ReadyValue details) {
  return Outcome{{OutcomeException{std::move(type), std::move(details)}}};
}

// An enum variant with a payload is a one-entry map (81) from its name to the payload, while a
// record is an array without field names: 92 for the exception's two fields, 91 for the loss
// error's one. Renaming a variant or reordering fields therefore changes the stored bytes.
TEST(ActionCallRecords, StoredForms) {
  EXPECT_EQ(to_hex(msgpack::encode(value(ReadyValue::from_int(7)))),
            "81 a5 56 61 6c 75 65 81 a3 49 6e 74 07");
  EXPECT_EQ(to_hex(msgpack::encode(raised("ValueError", ReadyValue::none()))),
            "81 a9 45 78 63 65 70 74 69 6f 6e 92 aa 56 61 6c 75 65 45 72 72 6f 72 a4 4e 6f 6e 65");
  EXPECT_EQ(to_hex(msgpack::encode(ActionCallLossError{ActionCallStage::Unknown})),
            "91 a7 55 6e 6b 6e 6f 77 6e");
  // A variant without payload is just its name as a string, with no map around it.
  EXPECT_EQ(to_hex(msgpack::encode(ActionCallStage::NotStarted)),
            "aa 4e 6f 74 53 74 61 72 74 65 64");
  EXPECT_EQ(to_hex(msgpack::encode(Result{{value(ReadyValue::from_int(7))}})),
            "81 a2 4f 6b 81 a5 56 61 6c 75 65 81 a3 49 6e 74 07");
  EXPECT_EQ(to_hex(msgpack::encode(Result{{ActionCallLossError{ActionCallStage::NotStarted}}})),
            "81 a3 45 72 72 91 aa 4e 6f 74 53 74 61 72 74 65 64");
  EXPECT_EQ(value(ReadyValue::from_int(7)).debug(), "Value(Int(7))");
  EXPECT_EQ(ActionCallLossError{ActionCallStage::Unknown}.debug(),
            "ActionCallLossError { stage: Unknown }");
}

TEST(ActionCallRecords, RoundTrips) {
  const Result cases[] = {
      {{value(ReadyValue::from_string("ok"))}},
      {{raised("KeyError", ReadyValue::from_string("k"))}},
      {{ActionCallLossError{ActionCallStage::Unknown}}},
  };
  for (const auto& c : cases) {
    const auto blob = msgpack::encode(c);
    SCOPED_TRACE(to_hex(blob));
    // value() throws if decoding fails, so a read error fails the test too.
    EXPECT_EQ(msgpack::decode<Result>(blob).value(), c);
  }
}

TEST(ActionCallRecords, ReadingAlternativesAndErrors) {
  struct Case {
    std::string_view type;
    std::string_view bytes;
    std::string_view error;  // empty: reads
  };
  // The reader takes more forms than the writer produces: variants by index and records as maps
  // with fields in any order. In the second row, 01 selects Exception, 82 opens a map with details
  // before type_id, and the bare 04 is variant index 4 of the value type, None. Names are
  // case-sensitive, an index must be below the variant count, and a missing, repeated or surplus
  // field is an error.
  const Case cases[] = {
      {"outcome", "81 00 81 a3 49 6e 74 07", ""},
      {"outcome", "81 01 82 a7 64 65 74 61 69 6c 73 04 a7 74 79 70 65 5f 69 64 a1 45", ""},
      {"outcome", "81 a5 56 41 4c 55 45 04",
       "unknown variant `VALUE`, expected `Value` or `Exception`"},
      {"outcome", "81 01 92 a1 45 81 a5 52 65 61 64 79 04",
       "unknown variant `Ready`, expected one of `Int`, `Float`, `Bool`, `String`, `None`, `List`, "
       "`Dict`, `Exception`, `Extension`"},
      {"outcome",
       "81 01 83 a7 74 79 70 65 5f 69 64 a1 45 a7 74 79 70 65 5f 69 64 a1 45 a7 64 65 74 "
       "61 69 6c 73 04",
       "duplicate field `type_id`"},
      {"loss", "91 a7 55 6e 6b 6e 6f 77 6e", ""},
      {"loss", "91 81 a7 55 6e 6b 6e 6f 77 6e c0", ""},
      {"loss", "91 01", ""},
      {"loss", "91 02", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"loss", "91 a4 4c 6f 73 74", "unknown variant `Lost`, expected `NotStarted` or `Unknown`"},
      {"loss", "90", "invalid length 0, expected struct ActionCallLossError with 1 element"},
      {"loss", "92 00 00", "array had incorrect length, expected 1"},
      {"loss", "80", "missing field `stage`"},
      {"result", "81 a3 45 72 72 81 a5 73 74 61 67 65 00", ""},
      {"result", "81 02 c0", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"result", "a2 4f 6b", "invalid type: unit variant, expected newtype variant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Replaced only when decoding fails, so a row that wrongly reads shows "<ok>" against the
    // expected error.
    std::string got = "<ok>";
    const auto blob = from_hex(c.bytes);
    if (c.type == "outcome") {
      if (auto r = msgpack::decode<Outcome>(blob); !r) got = r.error().message();
    } else if (c.type == "loss") {
      if (auto r = msgpack::decode<ActionCallLossError>(blob); !r) got = r.error().message();
    } else {
      // Any type other than "outcome" and "loss" lands here and is decoded as a Result.
      if (auto r = msgpack::decode<Result>(blob); !r) got = r.error().message();
    }
    EXPECT_EQ(got, c.error.empty() ? "<ok>" : c.error);
  }
  // The table shows only that index 1 reads; this checks which stage it gives.
  EXPECT_EQ(msgpack::decode<ActionCallLossError>(from_hex("91 01")).value().stage,
            ActionCallStage::Unknown);
}

TEST(ActionCallRecords, CompletionsOfRunsThatNeverLoseCalls) {
  using Completion = ActionCallCompletion<int, ReadyValue, NeverLost>;
  // The outcome is the only alternative that can be made, as the deleted constructor rules out a
  // NeverLost value, so the index is 0.
  const Completion c{7, value(ReadyValue::from_int(1))};
  EXPECT_EQ(c.result.index(), 0u);
  static_assert(!std::is_default_constructible_v<NeverLost>);
  const ActionCallRequest<ReadyValue, int> request{
      {"send", std::nullopt, {"to"}}, {ReadyValue::from_string("a")}, 3};
  // Arguments are matched with call_args by position, so a well-formed request has as many of one
  // as of the other.
  EXPECT_EQ(request.arguments.size(), request.action_ref.call_args.size());
}

}  // namespace
}  // namespace trelvon::action_runtime_core
