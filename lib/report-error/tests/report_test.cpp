/*
 * Checks how a report is built, wrapped, rendered and downcast, using two small error types: one
 * with a message alone and one that also has a cause chain.
 */
#include <trelvon/report_error/report.hpp>

#include <gtest/gtest.h>

namespace trelvon::report_error {
namespace {

// Has no `causes()`, so `Report::from` takes the branch that leaves the chain empty.
struct Leaf {
  std::string message() const { return "disk on fire"; }
};

struct Chained {
  std::string message() const { return "saving snapshot: disk on fire"; }
  std::vector<std::string> causes() const { return {"disk on fire"}; }
};

TEST(Report, RendersMessageCausesAndLocation) {
  auto r = Report::from(Chained{});
  std::string text = r.render();
  // The comparison stops before the file name, whose directory part depends on how the build names
  // its sources.
  EXPECT_TRUE(
      text.starts_with("saving snapshot: disk on fire\n\nCaused by:\n   0: disk on fire"
                       "\n\nLocation:\n    "))
      << text;
  EXPECT_NE(text.find("report_test.cpp:"), std::string::npos);
  EXPECT_EQ(Report::msg("plain").causes().size(), 0u);
}

TEST(Report, WrapPushesTheOldTopIntoTheChain) {
  auto r = Report::from(Chained{}).wrap("task failed");
  EXPECT_EQ(r.message(), "task failed");
  EXPECT_EQ(r.causes(),
            (std::vector<std::string>{"saving snapshot: disk on fire", "disk on fire"}));
}

TEST(Report, AHintComesLastAndOutlivesAWrap) {
  // The hint is set before the wrap on purpose, to show that it moves to the new report and is
  // still rendered after the location.
  auto r = Report::msg("connecting").with_hint("check TRELVON_DATABASE_URL").wrap("bridge");
  EXPECT_EQ(r.hint(), "check TRELVON_DATABASE_URL");
  const std::string text = r.render();
  EXPECT_TRUE(text.starts_with("bridge\n\nCaused by:\n   0: connecting\n\nLocation:\n    "))
      << text;
  EXPECT_TRUE(text.ends_with("\n\ncheck TRELVON_DATABASE_URL")) << text;
  EXPECT_FALSE(Report::msg("plain").render().ends_with("\n\n")) << "no hint, no blank line";
}

TEST(Report, DowncastFindsTheTopError) {
  auto r = Report::from(Leaf{});
  EXPECT_NE(r.downcast<Leaf>(), nullptr);
  EXPECT_EQ(r.downcast<Chained>(), nullptr);
  // The typed error belongs to the top message alone, so once wrapped it is no longer found. The
  // move is needed because `wrap` can only be called on an rvalue.
  EXPECT_EQ(std::move(r).wrap("x").downcast<Leaf>(), nullptr);
}

TEST(ReportError, DisplayDebugAndSource) {
  ReportError e{Report::from(Chained{})};
  EXPECT_EQ(e.message(), "saving snapshot: disk on fire");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"disk on fire"});
  // The debug form leaves out the location, which keeps this text stable when lines shift.
  EXPECT_EQ(e.debug(),
            "ReportError(Report { message: \"saving snapshot: disk on fire\", causes: [\"disk "
            "on fire\"] })");
}

}  // namespace
}  // namespace trelvon::report_error
