#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_codec_msgpack/result.hpp>
#include <trelvon/vm_value/value.hpp>

#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace trelvon::vm_codec_msgpack {
namespace {

using testing::blob;
using testing::hex;
using vm_value::PromiseValue;
using vm_value::ReadyValue;
using ReadyException = vm_runtime_exception::Exception<ReadyValue>;
using Outcome = tl::expected<ReadyValue, ReadyException>;

const MsgPackCodec codec;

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
  auto bytes_of = [](const auto& v) {
    Bytes out;
    EXPECT_TRUE(codec.encode(out, v));
    return hex(out);
  };
  const Case cases[] = {
      {"result value", bytes_of(ReadyValue::from_int(-200)), R"(81 a3 "Int" d1 ff 38)"},
      {"result None", bytes_of(ReadyValue::none()), R"(a4 "None")"},
      {"unhandled exception, ready details",
       bytes_of(ReadyException{"ValueError", ReadyValue::none()}),
       R"(92 aa "ValueError" a4 "None")"},
      {"result enum, Ok", bytes_of(Outcome{ReadyValue::from_bool(true)}),
       R"(81 a2 "Ok" 81 a4 "Bool" c3)"},
      {"result enum, Err",
       bytes_of(Outcome{tl::unexpect, ReadyException{"KeyError", ReadyValue::from_string("k")}}),
       R"(81 a3 "Err" 92 a8 "KeyError" 81 a6 "String" a1 "k")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.written, hex(blob(c.expected)));
  }
  auto back = codec.decode<ReadyException>(blob(R"(92 aa "ValueError" a4 "None")"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (ReadyException{"ValueError", ReadyValue::none()}));
}

TEST(MsgPackCodec, ResultEnumForms) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
    std::optional<Outcome> value;
    std::string_view error;
  };
  const Outcome ok{ReadyValue::from_int(1)};
  const Outcome err{tl::unexpect, ReadyException{"E", ReadyValue::none()}};
  const Case cases[] = {
      {"Ok by name", R"(81 a2 "Ok" 81 a3 "Int" 01)", ok, ""},
      {"Ok by position", R"(81 00 81 00 01)", ok, ""},
      {"Err by binary name", R"(81 c4 03 "Err" 82 a7 "details" a4 "None" a7 "type_id" a1 "E")", err, ""},
      {"Err by position", R"(81 01 92 a1 "E" a4 "None")", err, ""},
      {"bare Ok", R"(a2 "Ok")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {"unknown name", R"(81 a4 "Okay" 01)", std::nullopt,
       "unknown variant `Okay`, expected `Ok` or `Err`"},
      {"position 2", R"(81 02 01)", std::nullopt,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"map of two", R"(82 a2 "Ok" 01 a3 "Err" 01)", std::nullopt,
       "array had incorrect length, expected 2"},
      {"empty blob", "", std::nullopt, "IO error while reading marker: failed to fill whole buffer"},
      {"reserved", "c1", std::nullopt, "wrong msgpack marker Reserved"},
      {"exception of one", R"(81 a3 "Err" 91 a1 "E")", std::nullopt,
       "invalid length 1, expected struct Exception with 2 elements"},
      {"trailing bytes ignored", R"(81 a2 "Ok" 81 a3 "Int" 01 c1 c1)", ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = codec.decode<Outcome>(blob(c.bytes));
    if (c.value) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(MsgPackCodec, RefusedEncodingLeavesTheBufferAsItWas) {
  // A workflow result whose lists nest deeper than any reader takes.
  for (const std::size_t depth : {1023u, 1024u}) {
    SCOPED_TRACE(depth);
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
  auto ok = codec.with_serializer(out, [](msgpack::Writer& w) {
    w.array_header(2);
    w.uint(1);
    w.map_header(std::size_t{1} << 32);
  });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), msgpack::EncodeError::length_limit(std::size_t{1} << 32));
  EXPECT_TRUE(out.empty());
}

TEST(MsgPackCodec, DeserializerReadsOneValueWithTheSharedBudget) {
  // The read step sees a reader with the 1024 budget over the whole blob.
  const auto bytes = blob("91 91 90 05");
  auto r = codec.with_deserializer(bytes, [](msgpack::Reader& reader) -> msgpack::Result<std::size_t> {
    if (auto v = reader.skip_value(); !v) return tl::unexpected(v.error());
    return reader.remaining();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
}

}  // namespace
}  // namespace trelvon::vm_codec_msgpack
