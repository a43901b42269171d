/*
 * Pins the text forms of IDs in both directions: JSON output is lowercase with hyphens, JSON input
 * must be a string holding a non-nil UUID, and each rejected value has an exact message.
 */
#include <trelvon/ids/json.hpp>

#include <gtest/gtest.h>

namespace trelvon::ids {
namespace {

TEST(IdsJson, WriteAndRead) {
  const auto id = InstanceId::from_str("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3").value();
  nlohmann::ordered_json j = {{"instance_id", id}};
  EXPECT_EQ(j.dump(), R"({"instance_id":"0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3"})");
  EXPECT_EQ(from_json<InstanceId>(j["instance_id"]).value(), id);
  // The path reader also takes 32 bare uppercase digits, and to_string brings them back to the
  // lowercase hyphenated form.
  EXPECT_EQ(from_path_text<NodeId>("0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3").value().to_string(),
            "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3");
}

TEST(IdsJson, ReadErrors) {
  struct Case {
    nlohmann::ordered_json value;
    std::string error;
  };
  const Case cases[] = {
      {"not-a-uuid",
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 10"},
      {"00000000-0000-0000-0000-000000000000", "nil uuid is not allowed in IDs"},
      {5, "invalid type: integer `5`, expected a formatted UUID string"},
      {nullptr, "invalid type: unit value, expected a formatted UUID string"},
      {true, "invalid type: boolean `true`, expected a formatted UUID string"},
      {nlohmann::ordered_json::array(), "invalid type: sequence, expected a formatted UUID string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = from_json<NodeId>(c.value);
    // Stops the test on an unexpected success, because error() may only be called when the result
    // holds an error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace trelvon::ids
