/*
 * Tests filter parsing and matching on plain values, line formatting with fixed times, and the
 * full path from Logger to a sink. The first two groups touch no global state, while CaptureLog
 * swaps the process-wide sink and filter around each of its tests. Captured lines are compared by
 * suffix or pattern because their timestamps come from the real clock.
 */
#include <trelvon/log/log.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace trelvon::log {
namespace {

struct FilterCase {
  std::string name;
  std::string filter;
  Level level;
  std::string target;
  bool passes;
};

TEST(Filter, MatchesByMostSpecificPrefix) {
  // In the "longest prefix wins" pair, "trelvon_node" matches both directives and takes warn from
  // the longer one, while "trelvon_x" matches only "trelvon" and is silenced.
  const FilterCase cases[] = {
      {"default info lets info", "", Level::info, "anything", true},
      {"default info drops debug", "", Level::debug, "anything", false},
      {"bare debug", "debug", Level::debug, "x", true},
      {"bare level any case", "DeBuG", Level::debug, "x", true},
      {"target debug", "info,trelvon_node=debug", Level::debug, "trelvon_node::config", true},
      {"target debug other target", "info,trelvon_node=debug", Level::debug, "trelvon_bridge",
       false},
      {"other target keeps info", "info,trelvon_node=debug", Level::info, "trelvon_bridge", true},
      {"longest prefix wins", "trelvon=off,trelvon_node=warn", Level::warn, "trelvon_node", true},
      {"longest prefix wins 2", "trelvon=off,trelvon_node=warn", Level::warn, "trelvon_x", false},
      {"off silences errors", "off", Level::error, "x", false},
      {"blanks around directives", " warn , a=trace ", Level::trace, "a::b", true},
      {"bare target enables all", "a", Level::trace, "a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Filter filter;
    // An empty string stands for a default-constructed Filter, since parse rejects empty text.
    if (!c.filter.empty()) {
      auto parsed = Filter::parse(c.filter);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      filter = *parsed;
    }
    EXPECT_EQ(filter.passes(c.level, c.target), c.passes);
  }
}

TEST(Filter, RejectsBadText) {
  // "a=loud" fails on its level, which is checked before the target; "=info" has a valid level and
  // fails on its empty target. "a b" is no level and, with its inner blank, no valid target
  // either.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty filter"},
      {"   ", "empty filter"},
      {"info,,debug", "invalid filter directive"},
      {"a=loud",
       "error parsing level filter: expected one of \"off\", \"error\", \"warn\", "
       "\"info\", \"debug\", \"trace\""},
      {"=info", "invalid filter directive"},
      {"a b", "invalid filter directive"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto parsed = Filter::parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, message);
  }
}

TEST(Format, LineShape) {
  // The outer span needs shared ownership to serve as a parent; the inner one can live on the
  // stack because format_line only reads it during the call.
  auto outer = std::make_shared<SpanData>(SpanData{"drive_one", "instance_id=42", nullptr});
  SpanData inner{"step", "", outer};
  // 2026-12-13T15:05:37.000123Z
  std::int64_t t = 1797174337LL * 1'000'000 + 123;
  std::string line = format_line(t, Level::info, &inner, "trelvon_vm", "stepped",
                                 {{"count", 3}, {"error", "boom"}}, false);
  // The two blanks before INFO are the separator and the padding of the level text. "step" has no
  // fields and so gets no braces.
  EXPECT_EQ(line,
            "2026-12-13T15:05:37.000123Z  INFO drive_one{instance_id=42}: step: trelvon_vm: "
            "stepped count=3 error=boom");
  EXPECT_EQ(format_line(t, Level::error, nullptr, "t", "m", {}, false),
            "2026-12-13T15:05:37.000123Z ERROR t: m");
  std::string colored = format_line(t, Level::warn, nullptr, "t", "m", {{"a", 1}}, true);
  EXPECT_NE(colored.find("\x1b["), std::string::npos);
  EXPECT_EQ(format_line(t, Level::warn, nullptr, "t", "m", {{"a", 1}}, false).find("\x1b["),
            std::string::npos);
}

TEST(Format, Rfc3339BeforeEpoch) {
  // One microsecond before the epoch must borrow a whole second, or the fraction would come out
  // negative.
  EXPECT_EQ(format_rfc3339_micros(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_rfc3339_micros(0), "1970-01-01T00:00:00.000000Z");
}

// Collects the lines of one test. The vector has no lock of its own: emit calls the sink under the
// write mutex, and tests that start threads join them before reading.
class CaptureLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this, so TearDown has to detach it before the fixture is destroyed.
    set_sink_for_testing([this](std::string_view line) { lines_.emplace_back(line); });
    set_filter_for_testing(*Filter::parse("info,chatty=debug"));
  }
  void TearDown() override {
    // Null brings standard output back, and the default Filter below restores INFO without colour.
    set_sink_for_testing(nullptr);
    set_filter_for_testing(Filter{});
  }
  std::vector<std::string> lines_;
};

TEST_F(CaptureLog, FilterAppliesAndSpansNest) {
  Logger quiet{"quiet"};
  Logger chatty{"chatty"};
  // The floor is debug because of "chatty", so this event gets past the early check and is dropped
  // by the filter, where "quiet" falls back to info.
  quiet.debug("hidden");
  chatty.debug("shown");
  {
    Span a{"a", {{"k", 1}}};
    // Destroyed before a, so the current span goes back to a and then to null; "outside" therefore
    // shows no span.
    Span b{"b"};
    quiet.info("inside");
  }
  quiet.info("outside");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_TRUE(lines_[0].ends_with("DEBUG chatty: shown")) << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with(" INFO a{k=1}: b: quiet: inside")) << lines_[1];
  EXPECT_TRUE(lines_[2].ends_with(" INFO quiet: outside")) << lines_[2];
}

TEST_F(CaptureLog, SpanCarriedToAnotherThread) {
  Logger logger{"t"};
  SpanRef carried;
  {
    Span s{"work", {{"id", "x"}}};
    // The reference outlives the Span object, so the thread below can still enter it after the
    // block has ended.
    carried = current_span();
  }
  std::thread th([carried, &logger] {
    SpanScope scope{carried};
    logger.info("on thread");
  });
  // Joining first fixes the order of the two lines and makes the thread's write to lines_ visible
  // here.
  th.join();
  logger.info("after");
  ASSERT_EQ(lines_.size(), 2u);
  // The name and fields come from the carried span, while the line after the join shows none:
  // SpanScope changed only its own thread.
  EXPECT_TRUE(lines_[0].ends_with(" INFO work{id=x}: t: on thread")) << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with(" INFO t: after")) << lines_[1];
}

TEST_F(CaptureLog, ConcurrentLinesStayWhole) {
  Logger logger{"t"};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while threads are running.
    threads.emplace_back([&logger, i] {
      for (int j = 0; j < 200; ++j) logger.info("line", {{"thread", i}, {"n", j}});
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 200 events: no line may be lost.
  ASSERT_EQ(lines_.size(), 1600u);
  // The pattern covers the whole line, so text mixed in from another thread would fail it. One
  // digit is enough for the thread numbers 0 to 7.
  std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO t: line thread=\d n=\d+$)");
  for (const auto& l : lines_) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
}  // namespace trelvon::log
