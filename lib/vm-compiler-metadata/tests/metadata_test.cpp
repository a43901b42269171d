/*
 * Checks the metadata of an empty program and of one with two functions, built by a helper that
 * fills in just names and inputs.
 */
#include <trelvon/vm_compiler_metadata/metadata.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_compiler_metadata {
namespace {

namespace va = trelvon::vm_ast_old;

va::Spanned<va::FunctionDef> function(std::string name, std::vector<std::string> inputs) {
  return {va::FunctionDef{std::move(name), {va::IoDecl{std::move(inputs), {}}, {}}, {}}, {}};
}

TEST(MetadataTest, ListsInputsAndIdsInProgramOrder) {
  EXPECT_TRUE(metadata_from_ast_program(va::Program{}).inputs.empty());
  EXPECT_TRUE(metadata_from_ast_program(va::Program{}).function_ids.empty());

  va::Program p;
  p.functions.push_back(function("main", {"x", "y"}));
  p.functions.push_back(function("notify", {}));
  const Metadata m = metadata_from_ast_program(p);
  // `notify` takes no inputs but still gets an empty entry; without it, index 1 would no longer
  // match its id.
  EXPECT_EQ(m.inputs, (std::vector<std::vector<std::string>>{{"x", "y"}, {}}));
  ASSERT_EQ(m.function_ids.size(), 2u);
  EXPECT_EQ(m.function_ids[0].first, "main");
  EXPECT_EQ(m.function_ids[0].second, FunctionId{0});
  EXPECT_EQ(m.function_ids[1].first, "notify");
  EXPECT_EQ(m.function_id("notify"), FunctionId{1});
  // An unknown name gives nothing rather than a default id, which could be mistaken for `main`'s
  // 0.
  EXPECT_EQ(m.function_id("other"), std::nullopt);
}

}  // namespace
}  // namespace trelvon::vm_compiler_metadata
