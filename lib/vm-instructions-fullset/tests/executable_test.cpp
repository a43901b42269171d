/*
 * Checks whole executables, in which instructions from all three sets sit inside state, function
 * and executable records. One literal blob is the reference: it is compared with a value built in
 * code, then extended with junk and cut short at every length. The other tests cover binary data
 * in place of arrays and the limit on nesting depth.
 */
#include <trelvon/msgpack/hex.hpp>
#include <trelvon/vm_instructions_fullset/fullset.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_instructions_fullset {
namespace {

using msgpack::from_hex;
using msgpack::to_hex;
using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;

// The first six bytes open the executable, its function list, a function of 2 fields, its state
// list, a state and a list of 3 instructions. The final 03 is num_regs, the function's second
// field. The sizes add up to 6 + 18 + 24 + 19 + 1 = 68 bytes.
constexpr std::string_view worked_example =
    "91 91 92 91 91 93 "
    "81 a7 50 75 72 65 53 65 74 81 a4 43 6f 70 79 92 01 00 "
    "81 aa 45 78 74 43 61 6c 6c 53 65 74 81 a5 53 6c 65 65 70 94 02 01 00 c2 "
    "81 a7 43 6f 72 65 53 65 74 81 a6 52 65 74 75 72 6e 91 02 "
    "03";

Executable worked_executable() {
  State state;
  state.instructions.push_back(FullSet{vm_instructions_pureset::PureSet{
      vm_instructions_pureset::Copy{RegisterId{1}, RegisterId{0}}}});
  state.instructions.push_back(FullSet{vm_instructions_extcallset::ExtCallSet{
      vm_instructions_extcallset::Sleep{RegisterId{2}, RegisterId{1}, StateId{0}, false}}});
  state.instructions.push_back(
      FullSet{vm_instructions_coreset::CoreSet{vm_instructions_coreset::Return{RegisterId{2}}}});
  return Executable{{Function{{state}, 3}}};
}

TEST(Executable, WorkedExampleByteForByte) {
  const auto blob = msgpack::encode(worked_executable());
  EXPECT_EQ(blob.size(), 68u);
  EXPECT_EQ(to_hex(blob), to_hex(from_hex(worked_example)));
  auto back = msgpack::decode<Executable>(from_hex(worked_example));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, worked_executable());
  ASSERT_EQ(back->functions.size(), 1u);
  EXPECT_EQ(back->functions[0].num_regs, 3u);
  EXPECT_EQ(back->functions[0].states[0].instructions.size(), 3u);
  EXPECT_EQ(msgpack::encode(*back), blob);
}

TEST(Executable, TrailingBytesIgnoredAndEveryCutFails) {
  auto blob = from_hex(worked_example);
  // Copied before the junk is added, so that the cuts below fall inside the valid blob.
  const auto whole = blob;
  // Decoding ends with the first complete value, so even c1, a byte msgpack never uses, does no
  // harm after it.
  blob.insert(blob.end(), {0xc1, 0xff, 0x00});
  EXPECT_EQ(msgpack::decode<Executable>(blob).value(), worked_executable());
  // Runs from no bytes at all to 67 of the 68, and each cut must be reported as end_of_input
  // rather than as some other error.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    auto r = msgpack::decode<Executable>(std::span(whole.data(), n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind(), msgpack::DecodeErrorKind::end_of_input) << n;
  }
}

TEST(Executable, InstructionsAsBinaryData) {
  // A binary stands for a list of integers: an empty one gives no instructions, while c4 01 05
  // offers the integer 5 where a FullSet is needed. The last 00 is num_regs.
  auto empty = msgpack::decode<Executable>(from_hex("91 91 92 91 91 c4 00 00"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->functions[0].states[0].instructions.empty());
  auto refused = msgpack::decode<Executable>(from_hex("91 91 92 91 91 c4 01 05 00"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid type: integer `5`, expected enum FullSet");
  EXPECT_EQ(msgpack::decode<Executable>(from_hex("c4 00")).error().message(),
            "invalid length 0, expected struct Executable with 1 element");
  EXPECT_EQ(msgpack::decode<Executable>(from_hex("c4 01 05")).error().message(),
            "invalid type: integer `5`, expected a sequence");
}

// An executable map whose unknown key holds arrays nested so that `total` levels are open at
// the deepest point (the executable's own map being the first).
msgpack::Bytes nested_blob(std::size_t total) {
  msgpack::Bytes blob = from_hex("82 a1 78");
  // The map is one level and the closing 90 another, which leaves total - 2 arrays between them,
  // 1021 for a total of 1023. total must be at least 2, or the unsigned subtraction wraps.
  blob.insert(blob.end(), total - 2, 0x91);
  blob.push_back(0x90);
  // The required functions key, with an empty list, follows the nested value, so depth is the only
  // possible reason for refusal.
  const auto rest = from_hex("a9 66 75 6e 63 74 69 6f 6e 73 90");
  blob.insert(blob.end(), rest.begin(), rest.end());
  return blob;
}

TEST(Executable, NestingLimit) {
  auto deepest = msgpack::decode<Executable>(nested_blob(1023));
  ASSERT_TRUE(deepest) << deepest.error().message();
  EXPECT_TRUE(deepest->functions.empty());
  auto refused = msgpack::decode<Executable>(nested_blob(1024));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "depth limit exceeded");
}

}  // namespace
}  // namespace trelvon::vm_instructions_fullset
