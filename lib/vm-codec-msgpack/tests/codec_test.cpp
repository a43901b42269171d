/*
 * Pins the MessagePack form that the codec gives workflow values, exceptions, action outcomes and
 * executables, comparing exact bytes and exact error messages. Small helpers build the outcomes,
 * and tables of cases pass them through encode or decode. Writing has one fixed form, with
 * variants by name and structs as arrays, while reading also takes variant indexes, binary names
 * and structs as maps. The later tests cover the nesting limit, the output buffer after a refused
 * write, and the calls that hand a raw reader or writer to a callback.
 */
#include <trelvon/action_runtime_core/completions_provider.hpp>
#include <trelvon/decode_test_support/expect_decoded.hpp>
#include <trelvon/msgpack/hex.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_instructions_fullset/fullset.hpp>
#include <trelvon/vm_value/value.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace trelvon::vm_codec_msgpack {
namespace {

using decode_test_support::expect_decoded;

using msgpack::from_hex_and_text;
using msgpack::to_hex;
using vm_value::PromiseValue;
using vm_value::ReadyValue;
using ReadyException = vm_runtime_exception::Exception<ReadyValue>;
using action_runtime_core::ActionCallLossError;
using action_runtime_core::ActionCallOutcome;
using action_runtime_core::ActionCallStage;
using Outcome = action_runtime_core::ActionCallResult<ReadyValue>;

// A returned value and a raised exception both sit inside the Ok side of the result, and the type
// of the argument picks which one. Both are therefore written under "Ok", with "Value" or
// "Exception" one level further in.
Outcome value_outcome(ReadyValue v) {
  return Outcome{ActionCallOutcome<ReadyValue>{std::move(v)}};
}
Outcome exception_outcome(ReadyException e) {
  return Outcome{ActionCallOutcome<ReadyValue>{std::move(e)}};
}
// The Err side means that no outcome of the call is known; the stage tells only whether it had
// started.
Outcome lost(ActionCallStage stage) {
  return Outcome{ActionCallLossError{stage}};
}

const MsgPackCodec codec;

// Depth counts the lists themselves: 1 gives a single empty list and 3 gives a list in a list in a
// list. The loop starts at 1 because the innermost list already exists, so depth 0 gives the same
// value as depth 1.
ReadyValue nested_list(std::size_t depth) {
  ReadyValue v = ReadyValue::from_list({});
  for (std::size_t k = 1; k < depth; ++k) v = ReadyValue::from_list({PromiseValue{std::move(v)}});
  return v;
}

TEST(MsgPackCodec, WorkflowOutcomesByteForByte) {
  struct Case {
    std::string_view what;
    std::string written;
    std::string_view expected;
  };
  // Uses EXPECT because the lambda returns a string, and gtest's ASSERT macros compile only in
  // functions returning void.
  auto bytes_of = [](const auto& v) {
    Bytes out;
    EXPECT_TRUE(codec.encode(out, v));
    return to_hex(out);
  };
  // -200 does not fit a signed byte, so it takes the int16 marker d1 and the big-endian bytes ff
  // 38 (65536 - 200 = 0xff38). A variant without data, such as None, is a bare string; one with
  // data is a map of one entry, hence the 81.
  const Case cases[] = {
      {"result value", bytes_of(ReadyValue::from_int(-200)), R"(81 a3 "Int" d1 ff 38)"},
      {"result None", bytes_of(ReadyValue::none()), R"(a4 "None")"},
      {"unhandled exception, ready details",
       bytes_of(ReadyException{"ValueError", ReadyValue::none()}),
       R"(92 aa "ValueError" a4 "None")"},
      {"action value", bytes_of(value_outcome(ReadyValue::from_bool(true))),
       R"(81 a2 "Ok" 81 a5 "Value" 81 a4 "Bool" c3)"},
      {"action exception",
       bytes_of(exception_outcome(ReadyException{"KeyError", ReadyValue::from_string("k")})),
       R"(81 a2 "Ok" 81 a9 "Exception" 92 a8 "KeyError" 81 a6 "String" a1 "k")"},
      {"action lost before it started", bytes_of(lost(ActionCallStage::NotStarted)),
       R"(81 a3 "Err" 91 aa "NotStarted")"},
      {"action lost after", bytes_of(lost(ActionCallStage::Unknown)),
       R"(81 a3 "Err" 91 a7 "Unknown")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected text goes through bytes and back to hex, so its spacing and quoted names don't
    // matter and a mismatch prints as readable hex.
    EXPECT_EQ(c.written, to_hex(from_hex_and_text(c.expected)));
  }
  auto back = codec.decode<ReadyException>(from_hex_and_text(R"(92 aa "ValueError" a4 "None")"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (ReadyException{"ValueError", ReadyValue::none()}));
}

TEST(MsgPackCodec, ActionOutcomeResultForms) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
    // Empty when decoding must fail, in which case error holds the whole expected message.
    std::optional<Outcome> value;
    std::string_view error;
  };
  const Outcome ok = value_outcome(ReadyValue::from_int(1));
  const Outcome raised = exception_outcome(ReadyException{"E", ReadyValue::none()});
  // In "Ok by position" the three 00 keys select Ok, then Value, then Int, and 01 is the integer.
  // The exception given as a map lists details before type_id, so fields are matched by name and
  // not by order. A c1 marker is an error where a value is expected, yet goes unread after a
  // complete one.
  const Case cases[] = {
      {"Ok by name", R"(81 a2 "Ok" 81 a5 "Value" 81 a3 "Int" 01)", ok, ""},
      {"Ok by position", R"(81 00 81 00 81 00 01)", ok, ""},
      {"exception as a map, binary names",
       R"(81 c4 02 "Ok" 81 c4 09 "Exception" 82 a7 "details" a4 "None" a7 "type_id" a1 "E")",
       raised, ""},
      {"loss by position, stage as a map to nil", R"(81 01 81 a5 "stage" 81 01 c0)",
       lost(ActionCallStage::Unknown), ""},
      {"loss stage bare", R"(81 a3 "Err" 91 a7 "Unknown")", lost(ActionCallStage::Unknown), ""},
      {"unknown stage", R"(81 a3 "Err" 91 a4 "Lost")", std::nullopt,
       "unknown variant `Lost`, expected `NotStarted` or `Unknown`"},
      {"bare Ok", R"(a2 "Ok")", std::nullopt,
       "invalid type: unit variant, expected newtype variant"},
      {"unknown name", R"(81 a4 "Okay" 01)", std::nullopt,
       "unknown variant `Okay`, expected `Ok` or `Err`"},
      {"position 2", R"(81 02 01)", std::nullopt,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"map of two", R"(82 a2 "Ok" 01 a3 "Err" 01)", std::nullopt,
       "array had incorrect length, expected 2"},
      {"empty blob", "", std::nullopt,
       "IO error while reading marker: failed to fill whole buffer"},
      {"reserved", "c1", std::nullopt, "wrong msgpack marker Reserved"},
      {"exception of one", R"(81 a2 "Ok" 81 a9 "Exception" 91 a1 "E")", std::nullopt,
       "invalid length 1, expected struct Exception with 2 elements"},
      {"trailing bytes ignored", R"(81 a2 "Ok" 81 a5 "Value" 81 a3 "Int" 01 c1 c1)", ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_decoded(codec.decode<Outcome>(from_hex_and_text(c.bytes)), c.value, c.error);
  }
}

TEST(MsgPackCodec, RefusedEncodingLeavesTheBufferAsItWas) {
  // A workflow result whose lists nest deeper than any reader takes.
  for (const std::size_t depth : {1023u, 1024u}) {
    SCOPED_TRACE(depth);
    // The two bytes already present show that encode appends, and that a refusal removes only what
    // it added itself.
    Bytes out{0xaa, 0xbb};
    auto ok = codec.encode(out, nested_list(depth));
    if (depth == 1023) {
      ASSERT_TRUE(ok) << ok.error().message();
      auto back = codec.decode<ReadyValue>(std::span(out).subspan(2));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, nested_list(depth));
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), "depth limit exceeded");
      EXPECT_EQ(out, (Bytes{0xaa, 0xbb}));
    }
  }
  // with_serializer passes any write step's refusal on the same way.
  Bytes out;
  // The array header and the integer are accepted before the map header fails, since a MessagePack
  // map length has at most 32 bits and 2^32 is one too many. An empty buffer afterwards shows that
  // those earlier bytes were taken back. The callback returns nothing, so the refusal reaches the
  // caller through the writer.
  auto ok = codec.with_serializer(out, [](msgpack::Writer& w) {
    w.array_header(2);
    w.uint(1);
    w.map_header(std::size_t{1} << 32);
  });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), msgpack::EncodeError::length_limit(std::size_t{1} << 32));
  EXPECT_TRUE(out.empty());
}

TEST(MsgPackCodec, ExecutablesThroughTheSameCodec) {
  // The 68-byte executable: one function of three registers, one state of Copy, Sleep, Return.
  const auto bytes = from_hex_and_text(
      R"(91 91 92 91 91 93 81 a7 "PureSet" 81 a4 "Copy" 92 01 00
         81 aa "ExtCallSet" 81 a5 "Sleep" 94 02 01 00 c2
         81 a7 "CoreSet" 81 a6 "Return" 91 02 03)");
  // Guards the fixture itself, so a mistyped byte stops the test here. The last byte, 03, is the
  // register count, which follows the states in the function's two-element array.
  ASSERT_EQ(bytes.size(), 68u);
  auto exe = codec.decode<vm_instructions_fullset::Executable>(bytes);
  ASSERT_TRUE(exe) << exe.error().message();
  ASSERT_EQ(exe->functions.size(), 1u);
  EXPECT_EQ(exe->functions[0].num_regs, 3u);
  EXPECT_EQ(exe->functions[0].states[0].instructions.size(), 3u);
  Bytes again;
  ASSERT_TRUE(codec.encode(again, *exe));
  EXPECT_EQ(to_hex(again), to_hex(bytes));
  // Here the function's array holds only an empty list of states, without the register count, so
  // its length is refused.
  auto bad = codec.decode<vm_instructions_fullset::Executable>(from_hex_and_text("91 91 91 90"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid length 1, expected struct Function with 2 elements");
}

TEST(MsgPackCodec, DeserializerReadsOneValueWithTheSharedBudget) {
  // The read step sees a reader with the 1024 budget over the whole blob.
  const auto bytes = from_hex_and_text("91 91 90 05");
  // The first value is three nested arrays, 91 91 90, which skip_value consumes whole. The 05
  // behind it stays unread, so one byte remains, and leftover input does not make the call fail.
  auto r =
      codec.with_deserializer(bytes, [](msgpack::Reader& reader) -> msgpack::Result<std::size_t> {
        if (auto v = reader.skip_value(); !v) return tl::unexpected(v.error());
        return reader.remaining();
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
}

}  // namespace
}  // namespace trelvon::vm_codec_msgpack
