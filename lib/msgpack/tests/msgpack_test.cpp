/*
 * Pins down the MessagePack codec by exact bytes and exact error texts. For reading, from_hex
 * turns hex text into bytes, decode<T> gives a value or an error, and expect_decoded or error_of
 * helps compare the outcome with a table row. For writing, encode or a Writer fills a Bytes
 * buffer, and to_hex gives the text to compare. The small types at the top supply a record, a
 * newtype, a tagged variant and a plain enumeration through their Codec specialisations. Depth
 * tests drive Writer and Reader together, because both must count nesting levels alike.
 */
#include <trelvon/decode_test_support/expect_decoded.hpp>
#include <trelvon/msgpack/codec.hpp>
#include <trelvon/msgpack/hex.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <variant>
#include <vector>

namespace trelvon::msgpack {

// Small record and enumeration types that exercise the tables the way the bytecode does.
struct Fn {
  std::vector<std::uint64_t> states;
  std::uint64_t num_regs = 0;
  friend bool operator==(const Fn&, const Fn&) = default;
};
template <>
struct Codec<Fn> : RecordCodec<Fn> {
  // The first text ends type errors ("expected struct Function"), the second ends errors about too
  // few elements ("invalid length 1, expected struct Function with 2 elements").
  static constexpr RecordText text{"struct Function", "struct Function with 2 elements"};
  // The order here is part of the wire format: it fixes the positions in array form and the
  // numbers accepted as map keys. So 92 90 03 is states = [] and num_regs = 3, and in 82 01 03 00
  // 90 key 01 means num_regs. Swapping the entries would change what existing bytes mean.
  static constexpr std::array fields{field<&Fn::states>("states"),
                                     field<&Fn::num_regs>("num_regs")};
};

struct Handler {
  std::uint64_t handler_state = 0;
  std::vector<std::string> exception_types;
  // May be left out in map form and then reads as nullopt. In array form its place must be filled,
  // with nil (c0) when there is no value.
  std::optional<std::uint64_t> exception_dst;
  friend bool operator==(const Handler&, const Handler&) = default;
};
template <>
struct Codec<Handler> : RecordCodec<Handler> {
  static constexpr RecordText text{"struct ExceptionHandler",
                                   "struct ExceptionHandler with 3 elements"};
  static constexpr std::array fields{field<&Handler::handler_state>("handler_state"),
                                     field<&Handler::exception_types>("exception_types"),
                                     field<&Handler::exception_dst>("exception_dst")};
};

struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Count {
  std::uint64_t value = 0;
  friend bool operator==(const Count&, const Count&) = default;
};
template <>
struct Codec<Count> : U64NewtypeCodec<Count> {
  // A Count adds no container of its own: Count{7} inside Op is the variant header followed by the
  // bare integer 07.
  static constexpr std::string_view expecting = "tuple struct Count";
};
using Op = std::variant<Idle, Count, Fn>;
template <>
struct Codec<Op> : EnumCodec<Op> {
  static constexpr std::string_view expecting = "enum Op";
  // A variant's place in this array is the index the reader accepts instead of its name, so 81 01
  // cc c8 reads as Count{200}. Inserting an entry in the middle would shift the indices after it.
  static constexpr std::array variants{unit_variant<Op, Idle>("Idle"),
                                       newtype_variant<Op, Count>("Count"),
                                       record_variant<Op, Fn>("Fn")};
  // Writes a unit variant as its bare name and the others as a one-entry map from name to payload.
  // The names must match those in the variants array, or the reader would not recognise the
  // output.
  static void write(Writer& w, const Op& op) {
    switch (op.index()) {
      case 0:
        w.unit_variant("Idle");
        break;
      case 1:
        w.variant_header("Count");
        msgpack::write(w, std::get<Count>(op));
        break;
      // Covers Fn, index 2. A further alternative added to Op would also land here and make
      // std::get throw until it gets its own case.
      default:
        w.variant_header("Fn");
        msgpack::write(w, std::get<Fn>(op));
        break;
    }
  }
};

enum class Stage : std::uint8_t { NotStarted, Unknown };
template <>
struct Codec<Stage> : UnitEnumCodec<Stage> {
  static constexpr std::string_view expecting = "enum Stage";
  // Names stand in enumerator order, because the position is also the accepted index: 01 reads as
  // Stage::Unknown.
  static constexpr std::array<std::string_view, 2> names{"NotStarted", "Unknown"};
};

namespace {

using decode_test_support::expect_decoded;

// Returns the message of a failed decode, or "<ok>" on success, so that a table can hold both
// outcomes in one text column. The decoded value is dropped.
template <typename T>
std::string error_of(std::string_view blob_hex) {
  auto r = decode<T>(from_hex(blob_hex));
  if (r) return "<ok>";
  return r.error().message();
}

// Quoted text contributes its raw characters without a MessagePack header, which is why the "Int"
// row spells out a3 itself. An empty "" adds no bytes, and whitespace between items, line breaks
// included, is skipped.
TEST(Hex, TextFormsOfBlobs) {
  struct Case {
    std::string_view hex;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"81 A3 49", {0x81, 0xa3, 0x49}},
      {"8103", {0x81, 0x03}},
      {"a3 \"Int\" 2a", {0xa3, 'I', 'n', 't', 0x2a}},
      {"92\n\"\" \"a b\"", {0x92, 'a', ' ', 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(from_hex_and_text(c.hex), c.bytes);
  }
  EXPECT_EQ(from_hex("81 A3 49"), (Bytes{0x81, 0xa3, 0x49}));
  EXPECT_EQ(to_hex(from_hex("81 A3 49")), "81 a3 49");
  // Malformed hex ends the process rather than returning an error, so these checks need death
  // tests, which run the statement in a child process and match its error output.
  EXPECT_DEATH((void)from_hex("8"), "odd number of digits");
  EXPECT_DEATH((void)from_hex("\"a\""), "not a hexadecimal digit");
  EXPECT_DEATH((void)from_hex_and_text("a3 \"Int"), "unterminated text");
  // A lone digit before quoted text is reported as a bad digit, not as an odd count, because more
  // input follows it.
  EXPECT_DEATH((void)from_hex_and_text("8 \"a\""), "not a hexadecimal digit");
}

TEST(Writer, IntegersInTheirSmallestForms) {
  struct Case {
    std::int64_t value;
    std::string_view bytes;
  };
  // Rows sit on both sides of the width changes: -32 fits the single byte e0 while -33 needs d0
  // df, and -129 no longer fits eight bits, giving d1 ff 7f. Non-negative values take the unsigned
  // markers even from a signed type, so 128 is cc 80.
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295, "ce ff ff ff ff"},
      {4294967296, "cf 00 00 00 01 00 00 00 00"},
      {std::numeric_limits<std::int64_t>::max(), "cf 7f ff ff ff ff ff ff ff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-200, "d1 ff 38"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {-2147483648LL, "d2 80 00 00 00"},
      {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
      {std::numeric_limits<std::int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(to_hex(encode(c.value)), c.bytes);
    auto back = decode<std::int64_t>(from_hex(c.bytes));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.value);
    // The signed and unsigned encoders must agree wherever both can hold the value; the cast is
    // exact because the value is not negative.
    if (c.value >= 0) {
      EXPECT_EQ(to_hex(encode(static_cast<std::uint64_t>(c.value))), c.bytes);
    }
  }
  // This value is above the int64 range, so it cannot be a row of the table.
  EXPECT_EQ(to_hex(encode(std::numeric_limits<std::uint64_t>::max())),
            "cf ff ff ff ff ff ff ff ff");
}

TEST(Writer, HeadersAtTheirBoundaries) {
  struct Case {
    std::string_view what;
    std::size_t length;
    std::string_view header;
  };
  // A string length of up to 31 fits in the marker byte, an array or map count only up to 15.
  // Arrays and maps have no 8-bit length form, so 16 items go straight to dc 00 10, whereas a
  // 32-byte string uses d9 20.
  const Case cases[] = {
      {"str", 0, "a0"},
      {"str", 31, "bf"},
      {"str", 32, "d9 20"},
      {"str", 255, "d9 ff"},
      {"str", 256, "da 01 00"},
      {"str", 65535, "da ff ff"},
      {"str", 65536, "db 00 01 00 00"},
      {"array", 0, "90"},
      {"array", 15, "9f"},
      {"array", 16, "dc 00 10"},
      {"array", 65535, "dc ff ff"},
      {"array", 65536, "dd 00 01 00 00"},
      {"map", 0, "80"},
      {"map", 15, "8f"},
      {"map", 16, "de 00 10"},
      {"map", 65535, "de ff ff"},
      {"map", 65536, "df 00 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.what, c.length));
    Bytes out;
    Writer w{out};
    if (c.what == "str") {
      w.str(std::string(c.length, 'x'));
      // str writes header and text together. Checking the full size first proves that the text is
      // there and guarantees that the resize below only cuts it off, leaving the header.
      ASSERT_EQ(out.size(), from_hex(c.header).size() + c.length);
      out.resize(from_hex(c.header).size());
    } else if (c.what == "array") {
      // The announced items are not written; the header bytes alone are compared, so the container
      // can stay open.
      w.array_header(c.length);
    } else {
      w.map_header(c.length);
    }
    EXPECT_EQ(to_hex(out), c.header);
  }
}

TEST(Writer, ScalarsAndFloats) {
  EXPECT_EQ(to_hex(encode(true)), "c3");
  EXPECT_EQ(to_hex(encode(false)), "c2");
  // An optional has no wrapper on the wire: empty is nil, and a present value is written exactly
  // as the plain value would be.
  EXPECT_EQ(to_hex(encode(std::optional<std::uint64_t>{})), "c0");
  EXPECT_EQ(to_hex(encode(std::optional<std::uint64_t>{3})), "03");
  Bytes out;
  Writer w{out};
  w.f64(2.5);
  // Comparing bytes is what catches a lost sign here, since -0.0 == 0.0 is true. Only the top bit
  // differs from zero, hence cb 80 followed by zeros.
  w.f64(-0.0);
  EXPECT_EQ(to_hex(out), "cb 40 04 00 00 00 00 00 00 cb 80 00 00 00 00 00 00 00");
  EXPECT_EQ(to_hex(encode(std::string{"ab"})), "a2 61 62");
}

TEST(Reader, UnsignedAlternativeFormsAndErrors) {
  struct Case {
    std::string_view blob;
    // Empty when the row expects a failure; the error column is then the exact message.
    std::optional<std::uint64_t> value;
    std::string_view error;
  };
  // Width and signedness of the marker do not matter as long as the value fits: d0 03 and cf with
  // seven zero bytes before 03 both give 3. A negative integer is an invalid value, while a float
  // is an invalid type even when whole, as 3.0 shows. Input that ends before the marker and input
  // that ends inside the number have different messages.
  const Case cases[] = {
      {"03", 3, ""},
      {"cc 03", 3, ""},
      {"cd 00 03", 3, ""},
      {"ce 00 00 00 03", 3, ""},
      {"cf 00 00 00 00 00 00 00 03", 3, ""},
      {"d0 03", 3, ""},
      {"d3 00 00 00 00 00 00 00 03", 3, ""},
      {"cc c8", 200, ""},
      {"cd 01 2c", 300, ""},
      {"ce 00 01 00 00", 65536, ""},
      {"cf 00 00 00 01 00 00 00 00", 4294967296, ""},
      {"d0 fd", {}, "invalid value: integer `-3`, expected u64"},
      {"ff", {}, "invalid value: integer `-1`, expected u64"},
      {"ca 3f c0 00 00", {}, "invalid type: floating point `1.5`, expected u64"},
      {"cb 40 08 00 00 00 00 00 00", {}, "invalid type: floating point `3.0`, expected u64"},
      {"c0", {}, "invalid type: unit value, expected u64"},
      {"c3", {}, "invalid type: boolean `true`, expected u64"},
      {"a1 33", {}, "wrong msgpack marker FixStr(1)"},
      {"d9 01 33", {}, "wrong msgpack marker Str8"},
      {"c4 01 05", {}, "wrong msgpack marker Bin8"},
      {"91 03", {}, "wrong msgpack marker FixArray(1)"},
      {"80", {}, "wrong msgpack marker FixMap(0)"},
      {"d4 01 00", {}, "wrong msgpack marker FixExt1"},
      {"c1", {}, "wrong msgpack marker Reserved"},
      {"", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"cd 01", {}, "IO error while reading data: failed to fill whole buffer"},
      {"cf 00", {}, "IO error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blob);
    expect_decoded(decode<std::uint64_t>(from_hex(c.blob)), c.value, c.error);
  }
}

TEST(Reader, SignedBooleanStringErrors) {
  struct Case {
    std::string_view type;
    std::string_view blob;
    std::string_view error;
  };
  // In the first row 2^63 is one above the int64 maximum. The string reader accepts both str and
  // bin, but invalid UTF-8 gives a different error for each. A string cut inside its text (a3 61)
  // also reads differently from one cut inside its length (d9).
  const Case cases[] = {
      {"i64", "cf 80 00 00 00 00 00 00 00",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "a1 33", "wrong msgpack marker FixStr(1)"},
      {"bool", "00", "invalid type: integer `0`, expected a boolean"},
      {"bool", "01", "invalid type: integer `1`, expected a boolean"},
      {"bool", "c0", "invalid type: unit value, expected a boolean"},
      {"bool", "a1 78", "wrong msgpack marker FixStr(1)"},
      {"string", "05", "invalid type: integer `5`, expected a string"},
      {"string", "d0 fb", "invalid type: integer `-5`, expected a string"},
      {"string", "c0", "invalid type: unit value, expected a string"},
      {"string", "90", "invalid type: sequence, expected a string"},
      {"string", "80", "invalid type: map, expected a string"},
      {"string", "d4 01 00", "invalid type: newtype struct, expected a string"},
      {"string", "a2 c3 28",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"string", "c4 02 c3 28", "invalid value: byte array, expected a string"},
      {"string", "c1", "wrong msgpack marker Reserved"},
      {"string", "a3 61", "IO error while reading data: unexpected end of file"},
      {"string", "d9", "IO error while reading data: failed to fill whole buffer"},
      {"string", "a1 22", "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.blob));
    // Stays empty if a row's type matches none of the names below. Such a row fails instead of
    // passing unnoticed, because no expected text in the table is empty.
    std::string got;
    if (c.type == "i64") got = error_of<std::int64_t>(c.blob);
    if (c.type == "bool") got = error_of<bool>(c.blob);
    if (c.type == "string") got = error_of<std::string>(c.blob);
    EXPECT_EQ(got, c.error);
  }
  // Binary data is accepted as a string when its bytes are valid UTF-8: 68 69 is "hi".
  EXPECT_EQ(decode<std::string>(from_hex("c4 02 68 69")).value(), "hi");
  EXPECT_EQ(error_of<std::uint64_t>("d9 01 22"), "wrong msgpack marker Str8");
  // The found string is printed with escapes.
  EXPECT_EQ(error_of<Fn>("a3 61 22 0a"),
            R"(invalid type: string "a\"\n", expected struct Function)");
}

TEST(Record, WorkedReadingExamples) {
  const Fn expected{{}, 3};
  struct Case {
    std::string_view blob;
    std::string_view error;  // empty: reads as `expected`
  };
  // A record reads from an array in field order or from a map whose keys are names or indices.
  // Keys are stricter than values: index 0 written as 00 works, but as d0 00 it is refused. Binary
  // data in place of the array acts as a list of integers, so c4 00 is a record of length 0 and c4
  // 01 05 offers 5 where states needs a sequence. For the empty map, the first missing field in
  // declaration order is named.
  const Case cases[] = {
      {"92 90 03", ""},
      {"82 a8 6e 75 6d 5f 72 65 67 73 03 a6 73 74 61 74 65 73 90", ""},
      {"82 01 03 00 90", ""},
      {"82 c4 08 6e 75 6d 5f 72 65 67 73 03 c4 06 73 74 61 74 65 73 90", ""},  // binary keys
      {"83 a6 73 74 61 74 65 73 90 a5 65 78 74 72 61 c0 a8 6e 75 6d 5f 72 65 67 73 03", ""},
      {"83 07 92 91 90 80 a6 73 74 61 74 65 73 90 01 03", ""},  // unknown index key, nested value
      {"83 a2 ff fe 01 00 90 01 03", ""},                       // a non-UTF-8 key is skipped
      {"92 90 03 c0 c0", ""},                                   // trailing bytes ignored
      {"91 90", "invalid length 1, expected struct Function with 2 elements"},
      {"90", "invalid length 0, expected struct Function with 2 elements"},
      {"93 90 03 c0", "array had incorrect length, expected 2"},
      {"81 a6 73 74 61 74 65 73 90", "missing field `num_regs`"},
      {"80", "missing field `states`"},
      {"83 a8 6e 75 6d 5f 72 65 67 73 03 a6 73 74 61 74 65 73 90 a8 6e 75 6d 5f 72 65 67 73 04",
       "duplicate field `num_regs`"},
      {"82 d0 00 90 01 03", "invalid type: integer `0`, expected field identifier"},
      {"81 c0 90", "invalid type: unit value, expected field identifier"},
      {"81 90 90", "invalid type: sequence, expected field identifier"},
      {"81 c1 90", "wrong msgpack marker Reserved"},
      {"81 a1 78 c1", "wrong msgpack marker Reserved"},  // a skipped value is read in full
      {"81 a1 78 a3 61", "IO error while reading data: unexpected end of file"},
      {"c4 00", "invalid length 0, expected struct Function with 2 elements"},
      {"c4 01 05", "invalid type: integer `5`, expected a sequence"},
      {"a1 78", R"(invalid type: string "x", expected struct Function)"},
      {"a1 ff", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"c0", "invalid type: unit value, expected struct Function"},
      {"c2", "invalid type: boolean `false`, expected struct Function"},
      {"07", "invalid type: integer `7`, expected struct Function"},
      {"d4 00 00", "invalid type: newtype struct, expected struct Function"},
      {"c1", "wrong msgpack marker Reserved"},
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"92 90", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blob);
    // An empty error text means success here, so the expected value is derived from it instead of
    // being repeated in the rows.
    expect_decoded(decode<Fn>(from_hex(c.blob)),
                   c.error.empty() ? std::optional<Fn>(expected) : std::nullopt, c.error);
  }
}

TEST(Record, OptionalFieldsAndRoundTrips) {
  // 200 needs the two bytes cc c8, so the record holds a multi-byte integer as well as a nested
  // list and a present optional.
  const Handler h{200, {"TypeError", "IndexError"}, 3};
  const auto blob = encode(h);
  EXPECT_EQ(to_hex(blob),
            "93 cc c8 92 a9 54 79 70 65 45 72 72 6f 72 aa 49 6e 64 65 78 45 72 72 6f 72 03");
  EXPECT_EQ(decode<Handler>(blob).value(), h);
  // The missing optional is still written, as c0. Dropping it would shorten the array to two
  // elements, which the reader refuses, as the 92 07 90 check below shows.
  EXPECT_EQ(to_hex(encode(Handler{7, {}, std::nullopt})), "93 07 90 c0");
  // Map form without the optional field.
  auto no_dst = decode<Handler>(from_hex(
      "82 ad 68 61 6e 64 6c 65 72 5f 73 74 61 74 65 07 af 65 78 63 65 70 74 69 6f 6e 5f 74 79 "
      "70 65 73 90"));
  ASSERT_TRUE(no_dst) << no_dst.error().message();
  EXPECT_EQ(*no_dst, (Handler{7, {}, std::nullopt}));
  EXPECT_EQ(error_of<Handler>("92 07 90"),
            "invalid length 2, expected struct ExceptionHandler with 3 elements");
  // Binary data where a list is expected yields its bytes as integers: 41 arrives as 65, which is
  // not a string.
  EXPECT_EQ(error_of<Handler>("93 07 c4 01 41 c0"),
            "invalid type: integer `65`, expected a string");
  // With no bytes there is no element to refuse, so empty binary data reads as an empty list.
  EXPECT_EQ(decode<Handler>(from_hex("93 07 c4 00 c0")).value(), (Handler{7, {}, std::nullopt}));
}

TEST(Enum, FormsAndErrors) {
  struct Case {
    std::string_view blob;
    std::optional<Op> value;
    std::string_view error;
  };
  // A bare name or index is enough for a unit variant only; the others need the one-entry map that
  // carries their payload. For a map of another size, the number in "expected 2" or "expected 0"
  // is the size found, not the size wanted. A bad byte in a binary name is replaced by U+FFFD and
  // reported as an unknown variant, while in a str name it is a UTF-8 error. The literal with that
  // character is split because "\xbdA" would be read as one longer escape.
  const Case cases[] = {
      {"a4 49 64 6c 65", Op{Idle{}}, ""},
      {"00", Op{Idle{}}, ""},
      {"81 a4 49 64 6c 65 c0", Op{Idle{}}, ""},
      {"81 00 c0", Op{Idle{}}, ""},
      {"81 c4 04 49 64 6c 65 c0", Op{Idle{}}, ""},
      {"81 a4 49 64 6c 65 00", {}, "wrong msgpack marker FixPos(0)"},
      {"81 a5 43 6f 75 6e 74 07", Op{Count{7}}, ""},
      {"81 01 cc c8", Op{Count{200}}, ""},
      {"de 00 01 01 07", Op{Count{7}}, ""},
      {"df 00 00 00 01 01 07", Op{Count{7}}, ""},
      {"81 a2 46 6e 92 90 03", Op{Fn{{}, 3}}, ""},
      {"81 02 82 01 03 00 91 05", Op{Fn{{5}, 3}}, ""},
      {"a5 43 6f 75 6e 74", {}, "invalid type: unit variant, expected newtype variant"},
      {"02", {}, "invalid type: unit variant, expected struct variant"},
      {"82 00 c0 01 07", {}, "array had incorrect length, expected 2"},
      {"80", {}, "array had incorrect length, expected 0"},
      {"81 03 c0", {}, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"81 a4 69 64 6c 65 c0", {}, "unknown variant `idle`, expected one of `Idle`, `Count`, `Fn`"},
      {"81 c4 02 ff 41 c0",
       {},
       "unknown variant `\xef\xbf\xbd"
       "A`, expected one of `Idle`, `Count`, `Fn`"},
      {"81 a2 ff 41 c0",
       {},
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"81 d0 01 07", {}, "invalid type: integer `1`, expected variant identifier"},
      {"c0", {}, "invalid type: unit value, expected variant identifier"},
      {"91 00", {}, "invalid type: sequence, expected variant identifier"},
      {"81 a2 46 6e c0", {}, "invalid type: unit value, expected struct Function"},
      {"81 a5 43 6f 75 6e 74 a1 33", {}, "wrong msgpack marker FixStr(1)"},
      {"81", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"de 00", {}, "IO error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blob);
    expect_decoded(decode<Op>(from_hex(c.blob)), c.value, c.error);
  }
  // Output uses names, although the reader also takes indices.
  EXPECT_EQ(to_hex(encode(Op{Idle{}})), "a4 49 64 6c 65");
  EXPECT_EQ(to_hex(encode(Op{Count{7}})), "81 a5 43 6f 75 6e 74 07");
  EXPECT_EQ(to_hex(encode(Op{Fn{{}, 3}})), "81 a2 46 6e 92 90 03");
  // A list of enumeration values given as binary data: each byte is refused as the enum.
  EXPECT_EQ(error_of<std::vector<Op>>("c4 01 05"), "invalid type: integer `5`, expected enum Op");
  // No byte means no element, so the refusal above does not arise.
  EXPECT_EQ(decode<std::vector<Op>>(from_hex("c4 00")).value().size(), 0u);
}

TEST(Enum, UnitEnumeration) {
  EXPECT_EQ(to_hex(encode(Stage::NotStarted)), "aa 4e 6f 74 53 74 61 72 74 65 64");
  EXPECT_EQ(decode<Stage>(from_hex("01")).value(), Stage::Unknown);
  // The map form is accepted for a plain enumeration too, with nil as the payload; the last check
  // below shows that 00 in its place is refused.
  EXPECT_EQ(decode<Stage>(from_hex("81 a7 55 6e 6b 6e 6f 77 6e c0")).value(), Stage::Unknown);
  EXPECT_EQ(error_of<Stage>("02"), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // With two names the message joins them by "or"; the three-variant Op above gets "one of" and a
  // list.
  EXPECT_EQ(error_of<Stage>("a1 78"), "unknown variant `x`, expected `NotStarted` or `Unknown`");
  EXPECT_EQ(error_of<Stage>("81 01 00"), "wrong msgpack marker FixPos(0)");
}

// Builds depth one-element arrays around the value given in hex: depth 2 with "c0" is 91 91 c0. If
// the inner value is itself a container it adds one more level, so depth 1023 with "90" is 1024
// levels deep.
Bytes nested_arrays(std::size_t depth, std::string_view inner) {
  Bytes out(depth, 0x91);
  const auto tail = from_hex(inner);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(Depth, DeepestAcceptedAndFirstRefused) {
  // A record's array is the first level; the unknown key's value nests further.
  for (const std::size_t total : {1023u, 1024u}) {
    SCOPED_TRACE(total);
    Bytes blob = from_hex("83 a6 73 74 61 74 65 73 90 a1 78");
    // The outer list and the map take levels 1 and 2, so the innermost array lies at level total:
    // 1021 + 2 = 1023 is read, 1022 + 2 = 1024 is refused.
    const auto deep = nested_arrays(total - 2, "c0");  // the map's value: arrays down to nil
    blob.insert(blob.end(), deep.begin(), deep.end());
    // The required num_regs comes after the deep value, so success also shows that skipping
    // stopped exactly at the end of that value.
    const auto rest = from_hex("a8 6e 75 6d 5f 72 65 67 73 03");
    blob.insert(blob.end(), rest.begin(), rest.end());
    // The map itself is one level: total - 2 arrays + the map = total - 1 ... so add one more.
    Bytes wrapped = from_hex("91");  // a list of one Fn: the list array takes the first level
    wrapped.insert(wrapped.end(), blob.begin(), blob.end());
    auto r = decode<std::vector<Fn>>(wrapped);
    if (total == 1023) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "depth limit exceeded");
    }
  }
  // The same bound for plain lists of lists; the nesting budget is per reader.
  const Bytes deeper = nested_arrays(1023, "90");
  // The second argument sets this reader's own limit: the 1024 levels that the default refuses
  // pass with 1025.
  Reader accepted{deeper, 1025};
  EXPECT_TRUE(accepted.skip_value());
  // The temporary byte buffer lives until the end of the full expression, long enough for
  // skip_value to read from it.
  EXPECT_EQ(Reader(nested_arrays(1022, "90")).skip_value().has_value(), true);
  auto refused = Reader(nested_arrays(1023, "90")).skip_value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "depth limit exceeded");
}

// Writes `levels` nested containers of the given kind around nil: 'a' arrays of one, 'm' maps
// of one entry (key 0), 'v' enumeration variant maps (which take no level).
void write_nested(Writer& w, std::string_view kinds, std::size_t levels) {
  for (std::size_t k = 0; k < levels; ++k) {
    switch (kinds[k % kinds.size()]) {
      case 'a':
        w.array_header(1);
        break;
      case 'm':
        w.map_header(1);
        // The key has to precede the value; the next container, or the final nil, then becomes
        // that value.
        w.uint(0);
        break;
      default:
        w.variant_header("V");
        break;
    }
  }
  // Each container announced one entry, so this single value completes the innermost one and with
  // it the whole chain.
  w.nil();
}

// Reads back what write_nested wrote, with the enumeration reader for the variant maps.
Result<void> read_nested(Reader& r, std::string_view kinds, std::size_t levels) {
  static constexpr std::array<std::string_view, 1> names{"V"};
  static constexpr NameSet set = make_name_set(names);
  std::size_t entered = 0;
  for (std::size_t k = 0; k < levels; ++k) {
    if (kinds[k % kinds.size()] == 'v') {
      // A variant map is opened without calling enter, so it costs no level; its name is then
      // consumed and the loop goes on to the payload.
      auto in_map = open_enum(r);
      if (!in_map) return tl::unexpected(in_map.error());
      if (auto v = read_variant_index(r, set); !v) return tl::unexpected(v.error());
      continue;
    }
    auto head = r.read_head();
    if (!head) return tl::unexpected(head.error());
    if (auto lvl = r.enter(); !lvl) return lvl;
    // Counts just the arrays and maps, so that the closing loop calls leave exactly as often as
    // enter succeeded.
    ++entered;
    if (head->kind == ItemKind::map) {
      // Takes the 0 that write_nested put before the map's value; otherwise the next read would
      // meet the key instead of the nested value.
      if (auto key = read_u64(r); !key) return tl::unexpected(key.error());
    }
  }
  auto nil = r.read_head();
  if (!nil) return tl::unexpected(nil.error());
  while (entered-- > 0) r.leave();
  return {};
}

TEST(Writer, RefusesWhatTheReaderWouldRefuse) {
  // The writer counts levels exactly as the reader does: it accepts what the reader reads back
  // and refuses, with nothing further appended, the first level the reader would refuse.
  struct Case {
    std::string_view kinds;
    std::size_t levels;
    bool accepted;
  };
  // Only a and m use up levels. "av" x2046 holds 1023 arrays and passes, x2048 holds 1024 and
  // fails. "amv" x1534 is 511 rounds of two levels plus one array, 1023 in total, while x1537
  // reaches 1025.
  const Case cases[] = {
      {"a", 1023, true},  {"a", 1024, false},  {"m", 1023, true},
      {"m", 1024, false}, {"av", 2046, true},  {"av", 2048, false},
      {"v", 5000, true},  {"amv", 1534, true}, {"amv", 1537, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} x{}", c.kinds, c.levels));
    Bytes out;
    Writer w{out};
    write_nested(w, c.kinds, c.levels);
    Reader r{out};
    auto read = read_nested(r, c.kinds, c.levels);
    if (c.accepted) {
      EXPECT_FALSE(w.error());
      EXPECT_TRUE(read) << read.error().message();
      // No bytes left over means that reader and writer agree on where the value ends.
      EXPECT_EQ(r.remaining(), 0u);
    } else {
      ASSERT_TRUE(w.error());
      EXPECT_EQ(*w.error(), EncodeError::depth_limit());
      EXPECT_EQ(w.error()->message(), "depth limit exceeded");
    }
  }
}

TEST(Writer, ClosedContainersGiveTheirLevelBack) {
  // 1021 arrays deep, then siblings each opening levels 1023 (and 1024 for the map's entry
  // count): every sibling closes before the next opens; empty containers close at once.
  Bytes out;
  Writer w{out};
  for (int k = 0; k < 1021; ++k) w.array_header(1);
  // This array sits at level 1022 and its four items are the empty array, the empty map, the
  // two-item list and the one-entry map below.
  w.array_header(4);
  // If an empty container kept its level, the map on the next line would be at level 1024 and be
  // refused.
  w.array_header(0);
  w.map_header(0);
  w.array_header(2);
  w.str("x");
  w.uint(1);
  // A map of one entry closes after two values, its key and its item. That also completes the
  // array of four and the 1021 arrays around it.
  w.map_header(1);
  w.str("k");
  w.sint(-1);
  ASSERT_FALSE(w.error());
  EXPECT_TRUE(Reader(out).skip_value());
  // Once everything is closed, the writer is at level 0 again and can write another deep value.
  write_nested(w, "a", 1023);
  EXPECT_FALSE(w.error());
  // An empty container at the 1024th level is refused like a full one.
  Bytes deep;
  Writer d{deep};
  for (int k = 0; k < 1023; ++k) d.array_header(1);
  // The limit is checked when the header is written, before it matters that the container has no
  // items.
  d.array_header(0);
  EXPECT_EQ(d.error(), EncodeError::depth_limit());
}

TEST(Writer, LengthsAboveTheFormatAreRefusedNotTruncated) {
  for (const bool map : {false, true}) {
    SCOPED_TRACE(map);
    // The byte already in the buffer lets the final comparison show that the refused call neither
    // added nor removed anything.
    Bytes out{0x01};
    Writer w{out};
    // 2^32 is one more than a 32-bit length can hold; cut to 32 bits it would become 0 and look
    // like an empty container. The shift needs a size_t wider than 32 bits.
    const std::size_t n = std::size_t{1} << 32;
    if (map) {
      w.map_header(n);
    } else {
      w.array_header(n);
    }
    ASSERT_TRUE(w.error());
    EXPECT_EQ(w.error()->message(), "length 4294967296 is above the format's limit of 4294967295");
    EXPECT_EQ(w.error()->debug(), "LengthLimit(4294967296)");
    // Nothing of the refused header and nothing after it is appended.
    w.uint(5);
    EXPECT_EQ(out, Bytes{0x01});
  }
  // The largest length the format holds still has its 4-byte header.
  Bytes out;
  Writer w{out};
  w.array_header(0xffffffffu);
  EXPECT_FALSE(w.error());
  EXPECT_EQ(to_hex(out), "dd ff ff ff ff");
}

TEST(Forged, SizesAreCheckedBeforeAllocation) {
  // Declared counts of 4294967295 items with one byte behind them: the reader reserves no more
  // than the bytes left and fails where the input ends.
  struct Case {
    std::string_view what;
    std::string_view blob;
    std::string_view error;
  };
  // The record given as a map skips the unknown key "x" with its value and then runs out of input
  // at the next key. The one given as an array fails on its length instead, since the bytes for
  // both fields are there.
  const Case cases[] = {
      {"list", "dd ff ff ff ff 01", "IO error while reading marker: failed to fill whole buffer"},
      {"string", "db ff ff ff ff 61", "IO error while reading data: unexpected end of file"},
      {"string", "c6 ff ff ff ff 61", "IO error while reading data: unexpected end of file"},
      {"record", "df ff ff ff ff a1 78 01",
       "IO error while reading marker: failed to fill whole buffer"},
      {"record", "dd ff ff ff ff 90 03", "array had incorrect length, expected 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blob);
    std::string got;
    if (c.what == "list") got = error_of<std::vector<std::uint64_t>>(c.blob);
    if (c.what == "string") got = error_of<std::string>(c.blob);
    if (c.what == "record") got = error_of<Fn>(c.blob);
    EXPECT_EQ(got, c.error);
  }
}

TEST(Truncation, EveryPrefixFailsWithEndOfInput) {
  // The values are chosen for multi-byte forms, so that cuts also fall inside them: 70000 is ce 00
  // 01 11 70, 300 is cd 01 2c, and the 40-character string has the header d9 28.
  const Handler h{70000, {"TypeError", std::string(40, 'x')}, 300};
  const auto blob = encode(h);
  for (std::size_t n = 0; n < blob.size(); ++n) {
    SCOPED_TRACE(n);
    auto r = decode<Handler>(std::span(blob.data(), n));
    ASSERT_FALSE(r);
    // The kind is compared rather than the text, because the message depends on whether the cut
    // falls at a marker or inside data.
    EXPECT_EQ(r.error().kind(), DecodeErrorKind::end_of_input) << r.error().message();
  }
}

TEST(Errors, DebugFormNamesTheCase) {
  EXPECT_EQ(DecodeError::depth_limit().debug(), R"(DepthLimit("depth limit exceeded"))");
  // The byte e0 is -32 as a signed 8-bit number, and the name shows that value.
  EXPECT_EQ(marker_name(0xe0), "FixNeg(-32)");
  EXPECT_EQ(marker_name(0xdf), "Map32");
  EXPECT_EQ(marker_name(0xd8), "FixExt16");
}

}  // namespace
}  // namespace trelvon::msgpack
