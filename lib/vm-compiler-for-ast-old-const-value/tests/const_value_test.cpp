/*
 * Checks the stored form of constants against bytes written by hand. The first test covers the
 * form the writer produces, in both directions, together with the debug text. The second covers
 * input the writer does not produce but the reader accepts, and the exact messages for input it
 * refuses.
 */
#include <trelvon/decode_test_support/expect_decoded.hpp>
#include <trelvon/vm_compiler_for_ast_old_const_value/const_value.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace trelvon::vm_compiler_for_ast_old_const_value {
namespace {

using decode_test_support::expect_decoded;

// Character literals and numbers both convert to int, so names and raw bytes can share one list.
msgpack::Bytes bytes_of(std::initializer_list<int> v) {
  msgpack::Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(ConstValue, StoredAndDebugForms) {
  struct Case {
    ConstValue value;
    msgpack::Bytes bytes;
    std::string debug;
  };
  // In these rows 0x81 opens a map of one entry and 0xa3 a string of three bytes. Small integers
  // take one byte, as 42 is 0x2a; -100 is below the one-byte limit of -32, so it becomes 0xd0 and
  // then 256 - 100 = 156 = 0x9c.
  const Case cases[] = {
      {{std::int64_t{42}}, bytes_of({0x81, 0xa3, 'I', 'n', 't', 0x2a}), "Int(42)"},
      {{std::int64_t{-100}}, bytes_of({0x81, 0xa3, 'I', 'n', 't', 0xd0, 0x9c}), "Int(-100)"},
      {{1.5},
       bytes_of({0x81, 0xa5, 'F', 'l', 'o', 'a', 't', 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}),
       "Float(1.5)"},
      {{true}, bytes_of({0x81, 0xa4, 'B', 'o', 'o', 'l', 0xc3}), "Bool(true)"},
      {{std::string{"ab"}},
       bytes_of({0x81, 0xa6, 'S', 't', 'r', 'i', 'n', 'g', 0xa2, 'a', 'b'}),
       R"(String("ab"))"},
      {{ConstNone{}}, bytes_of({0xa4, 'N', 'o', 'n', 'e'}), "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(msgpack::encode(c.value), c.bytes);
    // Decodes the handwritten bytes, not the output of encode, so matching mistakes in writer and
    // reader cannot cancel out.
    EXPECT_EQ(msgpack::decode<ConstValue>(c.bytes).value(), c.value);
    EXPECT_EQ(c.value.debug(), c.debug);
  }
}

TEST(ConstValue, ReadingAlternativesAndErrors) {
  // A row expects either a value with an empty error, or no value and the full error text.
  struct Case {
    msgpack::Bytes blob;
    std::optional<ConstValue> value;
    std::string error;
  };
  // Variants may be named by index, so 0x81 0x01 opens a Float. The rejected Int payload is 2^63,
  // one more than the largest int64_t. A String payload may also arrive as binary data (0xc4).
  const Case cases[] = {
      {bytes_of({0x81, 0xa5, 'F', 'l', 'o', 'a', 't', 0x03}), ConstValue{3.0}, ""},
      {bytes_of({0x81, 0x01, 0xca, 0x80, 0, 0, 0}), ConstValue{-0.0}, ""},
      {bytes_of({0x81, 0x01, 0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}), {}, "Number is NaN"},
      {bytes_of({0x81, 0x01, 0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0}), {}, "Number is infinite"},
      {bytes_of({0x81, 0x01, 0xcb, 0xff, 0xf0, 0, 0, 0, 0, 0, 0}), {}, "Number is infinite"},
      {bytes_of({0x04}), ConstValue{ConstNone{}}, ""},
      {bytes_of({0x81, 0x04, 0xc0}), ConstValue{ConstNone{}}, ""},
      {bytes_of({0xa3, 'I', 'n', 't'}), {}, "invalid type: unit variant, expected newtype variant"},
      {bytes_of({0x81, 0x05, 0x01}),
       {},
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {bytes_of({0x81, 0xa3, 'I', 'n', 't', 0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0}),
       {},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {bytes_of({0x81, 0xa4, 'B', 'o', 'o', 'l', 0x01}),
       {},
       "invalid type: integer `1`, expected a boolean"},
      {bytes_of({0x81, 0xa6, 'S', 't', 'r', 'i', 'n', 'g', 0xc4, 0x01, 'x'}),
       ConstValue{std::string{"x"}}, ""},
      {bytes_of({0xa1, 'X'}),
       {},
       "unknown variant `X`, expected one of `Int`, `Float`, `Bool`, `String`, `None`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    expect_decoded(msgpack::decode<ConstValue>(c.blob), c.value, c.error);
  }
  // -0.0 == 0.0 holds, so the table's comparison would not notice a lost sign; signbit does.
  auto negative_zero = msgpack::decode<ConstValue>(bytes_of({0x81, 0x01, 0xca, 0x80, 0, 0, 0}));
  EXPECT_TRUE(std::signbit(std::get<double>(negative_zero->value)));
}

}  // namespace
}  // namespace trelvon::vm_compiler_for_ast_old_const_value
