#include <trelvon/msgpack/hex.hpp>
#include <trelvon/vm_codec_msgpack/runtime.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_codec_msgpack {
namespace {

namespace rc = vm_runtime_core;
using msgpack::from_hex_and_text;

const MsgPackCodec codec;

// One ready TopLevel frame of function 0 at state 0 with register 0 holding Int 5.
constexpr std::string_view snapshot_bytes =
    R"(94 91 96 00 00 91 81 a5 "Ready" 81 a3 "Int" 05 c0 90 a8 "TopLevel" 90 92 00 80 07)";

TEST(DecodeRuntime, PairsTheStateWithTheSharedExecutable) {
  auto executable = std::make_shared<const vm_runtime::Executable>();
  auto rt = decode_runtime(codec, from_hex_and_text(snapshot_bytes), executable);
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_EQ(rt->executable(), executable);
  EXPECT_EQ(executable.use_count(), 2);
  ASSERT_EQ(rt->state().ready.size(), 1u);
  EXPECT_EQ(rt->state().effect_counter, 7u);
  EXPECT_EQ(rt->state().ready.front().regs.size(), 1u);
}

TEST(DecodeRuntime, TheRevivedRuntimeRunsOn) {
  // Function 0, state 0: Return r0. The revived frame returns its register's Int 5 as the
  // instance's completion, numbered with the stored effect counter.
  auto executable = codec.decode<vm_runtime::Executable>(
      from_hex_and_text(R"(91 91 92 91 91 91 81 a7 "CoreSet" 81 a6 "Return" 91 00 01)"));
  ASSERT_TRUE(executable) << executable.error().message();
  auto rt = decode_runtime(codec, from_hex_and_text(snapshot_bytes),
                           std::make_shared<const vm_runtime::Executable>(std::move(*executable)));
  ASSERT_TRUE(rt) << rt.error().message();
  auto out = rt->run();
  ASSERT_TRUE(out);
  const auto* emitted = std::get_if<vm_runtime::Runtime::Emitted>(&*out);
  ASSERT_NE(emitted, nullptr);
  EXPECT_EQ(emitted->number.value, 7u);
  const auto& core = std::get<vm_interpreter_coreset::Effect>(emitted->effect);
  EXPECT_EQ(std::get<vm_interpreter_coreset::Complete>(core).value,
            vm_value::ReadyValue::from_int(5));
  EXPECT_EQ(rt->state().effect_counter, 8u);
}

TEST(DecodeRuntime, InitialSnapshotOfANewInstance) {
  // The first snapshot of a new instance: the entry function (4 registers) with its two
  // arguments, written once and revived with the same executable.
  auto executable = codec.decode<vm_runtime::Executable>(
      from_hex_and_text(R"(91 91 92 91 91 91 81 a7 "CoreSet" 81 a6 "Return" 91 00 04)"));
  ASSERT_TRUE(executable) << executable.error().message();
  auto shared = std::make_shared<const vm_runtime::Executable>(std::move(*executable));
  auto fresh = vm_runtime::Runtime::with_custom_entrypoint(
      shared,
      vm_runtime_callspec::CallSpec{vm_bytecode_core::FunctionId{0},
                                    {vm_value::PromiseValue{vm_value::ReadyValue::from_string("a")},
                                     vm_value::PromiseValue{vm_value::ReadyValue::none()}}});
  ASSERT_TRUE(fresh);
  msgpack::Bytes out;
  ASSERT_TRUE(encode_snapshot(codec, out, fresh->state()));
  EXPECT_EQ(
      msgpack::to_hex(out),
      msgpack::to_hex(from_hex_and_text(R"(96 02 91 96 00 00 94 81 a5 "Ready" 81 a6 "String" a1 "a"
                                 81 a5 "Ready" a4 "None" c0 c0 c0 90 a8 "TopLevel" 00 80 92 00 80 00)")));
  auto revived = decode_runtime(codec, out, shared);
  ASSERT_TRUE(revived) << revived.error().message();
  EXPECT_EQ(revived->state(), fresh->state());
}

TEST(DecodeRuntime, FailureReleasesTheExecutableFirst) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
    std::string_view error;
  };
  const Case cases[] = {
      {"empty", "", "IO error while reading marker: failed to fill whole buffer"},
      {"three fields", "93 90 90 92 00 80",
       "invalid length 3, expected struct RuntimeState with 4 elements"},
      {"truncated", R"(94 91 96 00 00 91 81 a5 "Ready")",
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto executable = std::make_shared<const vm_runtime::Executable>();
    std::weak_ptr<const vm_runtime::Executable> watch = executable;
    auto rt = decode_runtime(codec, from_hex_and_text(c.bytes), std::move(executable));
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().message(), c.error);
    EXPECT_TRUE(watch.expired());
  }
  // A caller that keeps its own reference finds the count as it was before the call.
  auto kept = std::make_shared<const vm_runtime::Executable>();
  EXPECT_FALSE(decode_runtime(codec, from_hex_and_text("90"), kept));
  EXPECT_EQ(kept.use_count(), 1);
}

}  // namespace
}  // namespace trelvon::vm_codec_msgpack
