/*
 * Checks the text, names and msgpack forms of the operator kinds and of the operand records.
 * Expected bytes are spelled out, so a change of the stored format fails here even if encoding and
 * decoding still agree with each other. Alternative inputs and exact error messages are covered as
 * well.
 */
#include <trelvon/vm_instructions_pureset/operators.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_instructions_pureset {
namespace {

// Takes ints, so hex values and characters mix in one list; each is cut to its low 8 bits.
msgpack::Bytes bytes_of(std::initializer_list<int> v) {
  msgpack::Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(OperatorKinds, TextDebugAndStoredForms) {
  struct Case {
    BinaryOpKind kind;
    std::string_view text;
    std::string_view name;
  };
  // One row for each of the sixteen kinds; a new kind needs its own row to be covered.
  const Case cases[] = {
      {BinaryOpKind::Add, "+", "Add"},
      {BinaryOpKind::Sub, "-", "Sub"},
      {BinaryOpKind::Mul, "*", "Mul"},
      {BinaryOpKind::Div, "/", "Div"},
      {BinaryOpKind::FloorDiv, "//", "FloorDiv"},
      {BinaryOpKind::Mod, "%", "Mod"},
      {BinaryOpKind::Eq, "==", "Eq"},
      {BinaryOpKind::Ne, "!=", "Ne"},
      {BinaryOpKind::Lt, "<", "Lt"},
      {BinaryOpKind::Le, "<=", "Le"},
      {BinaryOpKind::Gt, ">", "Gt"},
      {BinaryOpKind::Ge, ">=", "Ge"},
      {BinaryOpKind::In, "in", "In"},
      {BinaryOpKind::NotIn, "not in", "NotIn"},
      {BinaryOpKind::And, "and", "And"},
      {BinaryOpKind::Or, "or", "Or"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.kind), c.text);
    EXPECT_EQ(debug_name(c.kind), c.name);
    const auto blob = msgpack::encode(c.kind);
    // A short string is one marker byte, 0xa0 plus the length, followed by the characters: "Add"
    // takes 4 bytes and starts with 0xa3.
    EXPECT_EQ(blob.size(), c.name.size() + 1);
    EXPECT_EQ(blob[0], 0xa0 + c.name.size());
    EXPECT_EQ(msgpack::decode<BinaryOpKind>(blob).value(), c.kind);
    // The index and the map form with nil read the same kind.
    const auto index = static_cast<std::uint8_t>(c.kind);
    EXPECT_EQ(msgpack::decode<BinaryOpKind>(msgpack::Bytes{index}).value(), c.kind);
    // 0x81 opens a map of one entry, whose key is the index and whose value is nil, 0xc0.
    EXPECT_EQ(msgpack::decode<BinaryOpKind>(msgpack::Bytes{0x81, index, 0xc0}).value(), c.kind);
  }
  EXPECT_EQ(text(UnaryOpKind::Neg), "-");
  EXPECT_EQ(text(UnaryOpKind::Not), "not");
  // The loop checks only length and marker, so two kinds are compared byte for byte here.
  EXPECT_EQ(msgpack::encode(UnaryOpKind::Neg), bytes_of({0xa3, 'N', 'e', 'g'}));
  EXPECT_EQ(msgpack::encode(BinaryOpKind::FloorDiv),
            bytes_of({0xa8, 0x46, 0x6c, 0x6f, 0x6f, 0x72, 0x44, 0x69, 0x76}));
}

TEST(OperatorKinds, ReadingErrors) {
  struct Case {
    msgpack::Bytes blob;
    bool unary;
    std::string error;
  };
  // In order: an index one past the end for each enum, a payload that is not nil, a map of two
  // entries, names in the wrong case, and a boolean where a name or index belongs.
  const Case cases[] = {
      {bytes_of({0x10}), false, "invalid value: integer `16`, expected variant index 0 <= i < 16"},
      {bytes_of({0x02}), true, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {bytes_of({0x81, 0xa3, 'N', 'o', 't', 0x00}), true, "wrong msgpack marker FixPos(0)"},
      {bytes_of({0x82, 0x00, 0xc0, 0x01, 0xc0}), true, "array had incorrect length, expected 2"},
      {bytes_of({0xa3, 'a', 'd', 'd'}), false,
       "unknown variant `add`, expected one of `Add`, `Sub`, `Mul`, `Div`, `FloorDiv`, `Mod`, "
       "`Eq`, `Ne`, `Lt`, `Le`, `Gt`, `Ge`, `In`, `NotIn`, `And`, `Or`"},
      {bytes_of({0xa3, 'n', 'o', 't'}), true, "unknown variant `not`, expected `Neg` or `Not`"},
      {bytes_of({0xc2}), false, "invalid type: boolean `false`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The rows serve both enums, so the flag picks the type to decode. `error()` is read without a
    // check, which means a row must be an input that fails.
    const std::string got = c.unary ? msgpack::decode<UnaryOpKind>(c.blob).error().message()
                                    : msgpack::decode<BinaryOpKind>(c.blob).error().message();
    EXPECT_EQ(got, c.error);
  }
  // Accepted counterpart of the row with payload 0x00: the same name as map key, but with nil.
  EXPECT_EQ(msgpack::decode<UnaryOpKind>(bytes_of({0x81, 0xa3, 'N', 'o', 't', 0xc0})).value(),
            UnaryOpKind::Not);
}

TEST(OperandRecords, StoredAndDebugForms) {
  const BinaryOp bin{RegisterId{2}, RegisterId{0}, RegisterId{1}};
  // 0x93 is an array of three; the values follow in the order dst, a, b, without names.
  EXPECT_EQ(msgpack::encode(bin), bytes_of({0x93, 0x02, 0x00, 0x01}));
  EXPECT_EQ(bin.debug(), "BinaryOp { dst: r2, a: r0, b: r1 }");
  // In the map form the keys may come in another order, here b, a, dst.
  EXPECT_EQ(msgpack::decode<BinaryOp>(
                bytes_of({0x83, 0xa1, 'b', 0x01, 0xa1, 'a', 0x00, 0xa3, 'd', 's', 't', 0x02}))
                .value(),
            bin);
  const UnaryOp un{RegisterId{4}, RegisterId{3}};
  EXPECT_EQ(msgpack::encode(un), bytes_of({0x92, 0x04, 0x03}));
  EXPECT_EQ(un.debug(), "UnaryOp { dst: r4, src: r3 }");
  const DictEntry entry{RegisterId{1}, RegisterId{200}};
  // One-byte integers end at 127, so 200 takes the marker 0xcc and then 0xc8.
  EXPECT_EQ(msgpack::encode(entry), bytes_of({0x92, 0x01, 0xcc, 0xc8}));
  EXPECT_EQ(entry.debug(), "DictEntry { key: r1, value: r200 }");
  // Too few and too many elements give different messages: the short array names the struct, the
  // long one only the expected count.
  EXPECT_EQ(msgpack::decode<BinaryOp>(bytes_of({0x92, 0x02, 0x00})).error().message(),
            "invalid length 2, expected struct BinaryOp with 3 elements");
  EXPECT_EQ(msgpack::decode<BinaryOp>(bytes_of({0x94, 0x02, 0x00, 0x01, 0x03})).error().message(),
            "array had incorrect length, expected 3");
}

}  // namespace
}  // namespace trelvon::vm_instructions_pureset
