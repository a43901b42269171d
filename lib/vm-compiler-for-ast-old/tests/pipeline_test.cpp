// The registration path end to end: protobuf bytes are decoded by the strict decoder,
// converted into the compiler's tree and compiled.
#include <gtest/gtest.h>

#include <trelvon/proto/ast.pb.h>
#include <trelvon/proto/decode.hpp>
#include <trelvon/vm_ast_old_proto/convert.hpp>
#include <trelvon/vm_compiler_for_ast_old/compile.hpp>

namespace trelvon::vm_compiler_for_ast_old {
namespace {

// Builds a message field by field, sends it through bytes and checks only the shape of the
// compiled result.
TEST(PipelineTest, DecodesConvertsAndCompilesARegisteredProgram) {
  ast::Program p;
  auto* main = p.add_functions();
  main->set_name("main");
  main->mutable_io()->add_inputs("x");
  auto* ret = main->mutable_body()->add_statements()->mutable_return_stmt();
  auto* call = ret->mutable_value()->mutable_action_call();
  call->set_action_name("double");
  auto* arg = call->add_kwargs();
  arg->set_name("n");
  arg->mutable_value()->mutable_variable()->set_name("x");
  // The retry policy is what makes the compiler add a second function; without it this count would
  // be one.
  call->add_policies()->mutable_retry_policy()->set_max_retries(2);
  std::string bytes;
  // Going through the wire form makes the decoder do real work instead of receiving the message
  // object.
  ASSERT_TRUE(p.SerializeToString(&bytes));

  auto decoded = proto::decode<ast::Program>(bytes);
  ASSERT_TRUE(decoded);
  auto converted = vm_ast_old_proto::convert(std::move(*decoded));
  ASSERT_TRUE(converted) << converted.error().message();
  auto compiled = compile_with_metadata(*converted);
  ASSERT_TRUE(compiled) << compiled.error().message();
  EXPECT_EQ(compiled->executable.functions.size(), 2u);  // main and its retry wrapper
  // There is one input row, for main; the added wrapper has none.
  EXPECT_EQ(compiled->metadata.inputs, (std::vector<std::vector<std::string>>{{"x"}}));
}

TEST(PipelineTest, ConversionErrorsStopBeforeCompiling) {
  ast::Program p;
  // Touching the body marks it present, while the io field stays unset, and the converter reports
  // that field by name.
  p.add_functions()->mutable_body();
  auto converted = vm_ast_old_proto::convert(std::move(p));
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().message(),
            "trelvon_proto::ast missing required field `FunctionDef.io`");
}

}  // namespace
}  // namespace trelvon::vm_compiler_for_ast_old
