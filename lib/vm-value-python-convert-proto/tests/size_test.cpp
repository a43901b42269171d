#include "test_util.hpp"
#include "value_generator.hpp"

#include <trelvon/proto/python_value.pb.h>
#include <trelvon/vm_value_python_convert_proto/size.hpp>
#include <trelvon/vm_value_python_convert_proto/value.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace trelvon::vm_value_python_convert_proto {
namespace {

using namespace test;
namespace pv = python_value;

constexpr std::uint64_t no_cap = std::numeric_limits<std::uint64_t>::max();

std::uint64_t built_size(const ReadyValue& v) {
  auto message = Converter{}.try_convert(v);
  EXPECT_TRUE(message.has_value());
  return message ? message->ByteSizeLong() : 0;
}

// As a field: the value as the one item of a ListValue.
std::uint64_t built_field_size(const ReadyValue& v) {
  pv::ListValue holder;
  *holder.add_items() = *Converter{}.try_convert(v);
  return holder.ByteSizeLong();
}

TEST(EncodedSize, GeneratedValuesMatchTheBuiltMessage) {
  ValueGenerator generate(96);
  std::mt19937_64 caps(7);
  for (int n = 0; n < 400; ++n) {
    const ReadyValue v = generate.next();
    SCOPED_TRACE(n);
    const std::uint64_t exact = built_size(v);
    EXPECT_EQ(EncodedSize{}.value(v), exact);
    EXPECT_EQ(EncodedSize{}.field(v), built_field_size(v));
    // Under a cap: exact up to it, one over it past it, whatever the memo held before.
    for (std::uint64_t cap :
         {exact, exact - (exact > 0 ? 1 : 0), exact / 2, caps() % (2 * exact + 1)}) {
      SCOPED_TRACE(cap);
      EncodedSize size{cap};
      EXPECT_EQ(size.value(v), exact <= cap ? exact : cap + 1);
      EXPECT_EQ(size.value(v), exact <= cap ? exact : cap + 1);  // again, from the memo
      EXPECT_EQ(size.over(size.value(v)), exact > cap);
    }
  }
}

TEST(EncodedSize, Primitives) {
  struct Case {
    std::string name;
    ReadyValue value;
    std::uint64_t bytes;  // of the Value message
  };
  const Case cases[] = {
      {"zero", i(0), 4},
      {"int max", i(std::numeric_limits<std::int64_t>::max()), 13},
      {"float", ReadyValue::from_float(0.0), 11},
      {"bool", ReadyValue::from_bool(false), 4},
      {"none", none(), 4},
      {"empty string", s(""), 4},
      {"string of 127", s(std::string(127, 'x')), 132},
      {"string of 128", s(std::string(128, 'x')), 134},
      {"empty list", list({}), 2},
      {"empty dict", dict({}), 2},
      {"entry with empty key", dict({{"", none()}}), 10},
      {"exception without type", exception("", none()), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(built_size(c.value), c.bytes);
    EXPECT_EQ(EncodedSize{}.value(c.value), c.bytes);
  }
}

// `v = [v, v]` n times: n payloads, 2^n leaves. Measured at once, also where the expanded
// message would not fit in memory, and exact while the sum fits 64 bits.
TEST(EncodedSize, DoubledListCostsItsPayloads) {
  ReadyValue v = s(std::string(100, 'x'));
  std::uint64_t expected = EncodedSize{}.value(v);
  for (int n = 1; n <= 70; ++n) {
    SCOPED_TRACE(n);
    v = list({PromiseValue{v}, PromiseValue{v}});
    const std::uint64_t item = delimited_field_bytes(expected);
    const std::uint64_t items = item > no_cap / 2 ? no_cap : 2 * item;
    expected = delimited_field_bytes(items);
    if (n <= 12) {
      EXPECT_EQ(EncodedSize{}.value(v), built_size(v));
    }
    EXPECT_EQ(EncodedSize{}.value(v), expected);
    EncodedSize limited{26214400};
    EXPECT_EQ(limited.value(v), expected <= 26214400 ? expected : 26214401);
  }
  EXPECT_EQ(EncodedSize{}.value(v), no_cap);  // 2^70 leaves: saturated
}

// Answers of one object add up: a payload met by an earlier argument is not walked again, and
// the sum is the same as measured apart.
TEST(EncodedSize, OneMeasureAcrossArguments) {
  ValueGenerator generate(3);
  std::vector<ReadyValue> arguments;
  for (int n = 0; n < 50; ++n) arguments.push_back(generate.next());
  EncodedSize together;
  std::uint64_t sum = 0;
  std::uint64_t apart = 0;
  for (const auto& a : arguments) {
    sum += together.field(a);
    apart += EncodedSize{}.field(a);
  }
  EXPECT_EQ(sum, apart);
}

TEST(EncodedSize, Varints) {
  struct Case {
    std::uint64_t n;
    std::uint64_t bytes;
  };
  const Case cases[] = {{0, 1},
                        {127, 1},
                        {128, 2},
                        {16383, 2},
                        {16384, 3},
                        {26214400, 4},
                        {(1ull << 56) - 1, 8},
                        {1ull << 63, 10},
                        {no_cap, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(varint_bytes(c.n), c.bytes);
  }
  EXPECT_EQ(delimited_field_bytes(no_cap), no_cap);
  EXPECT_EQ(delimited_field_bytes(no_cap - 5), no_cap);
}

}  // namespace
}  // namespace trelvon::vm_value_python_convert_proto
