/*
 * Checks the metrics recorder from registration to rendered text. The tests record through handles
 * obtained from a Fixture, render the whole state, read the text back with the strict test parser
 * and compare the parsed series, so a wrong value and an invalid rendering both fail. The parser
 * itself is tested first. Window expiry runs on a manual clock that the test advances by hand, and
 * the last tests cover recording from several threads, settings that build refuses and the end of
 * the upkeep loop.
 */
#include "exposition_parser.hpp"

#include <trelvon/prometheus_exporter_bringup/recorder.hpp>
#include <trelvon/prometheus_exporter_bringup/upkeep.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace trelvon::prometheus_exporter_bringup {
namespace {

using prometheus_test::LabelSet;
using prometheus_test::parse;

constexpr double inf = std::numeric_limits<double>::infinity();

// A recorder built for one test, with helpers that register a key and wrap the result. Registering
// a key again reaches the same series, so tests need not keep the handle.
struct Fixture {
  // The settings must be ones that build accepts, since its result is dereferenced unchecked. The
  // test of refused settings calls build directly.
  explicit Fixture(Settings settings = {}) : built(*build(std::move(settings))) {}
  metrics::Counter counter(std::string name, std::vector<metrics::Label> labels = {}) {
    return metrics::Counter{built.recorder->register_counter({std::move(name), std::move(labels)})};
  }
  metrics::Gauge gauge(std::string name, std::vector<metrics::Label> labels = {}) {
    return metrics::Gauge{built.recorder->register_gauge({std::move(name), std::move(labels)})};
  }
  metrics::Histogram histogram(std::string name, std::vector<metrics::Label> labels = {}) {
    return metrics::Histogram{
        built.recorder->register_histogram({std::move(name), std::move(labels)})};
  }
  // Renders and parses in one step. A text the parser refuses fails the test but does not stop it:
  // the caller gets an empty Exposition, in which lookups find nothing.
  prometheus_test::Exposition scrape() const {
    const std::string text = built.handle.render();
    auto parsed = parse(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error() << "\n" << text;
    return parsed.value_or(prometheus_test::Exposition{});
  }
  Built built;
};

// The test's own reader must refuse what a scraper refuses, or the tests below prove nothing.
TEST(ExpositionParser, RefusesInvalidTexts) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // a part of the error
  };
  const Case cases[] = {
      {"no trailing newline", "# HELP a a\n# TYPE a counter\na 1", "newline"},
      {"sample without metadata", "a 1\n", "before its HELP and TYPE"},
      {"missing HELP", "# TYPE a counter\na 1\n", "before its HELP and TYPE"},
      {"second TYPE", "# HELP a a\n# TYPE a counter\n# TYPE a counter\na 1\n", "second TYPE"},
      {"family resumed",
       "# HELP a a\n# TYPE a gauge\na 1\n# HELP b b\n# TYPE b gauge\nb 1\n"
       "# HELP a a\n",
       "resumed"},
      {"duplicate series", "# HELP a a\n# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n", "duplicate"},
      {"bad escape", "# HELP a a\n# TYPE a gauge\na{x=\"\\t\"} 1\n", "bad escape"},
      {"unescaped quote", "# HELP a a\n# TYPE a gauge\na{x=\"a\"b\"} 1\n", "expected , or }"},
      {"bad value", "# HELP a a\n# TYPE a gauge\na one\n", "bad value"},
      {"foreign sample", "# HELP a a\n# TYPE a gauge\nb 1\n", "outside its family"},
      {"not cumulative",
       "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"
       "h_sum 1\nh_count 1\n",
       "not cumulative"},
      {"no +Inf bucket",
       "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n", "+Inf"},
      {"count differs",
       "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n", "_count"},
      {"quantile out of range",
       "# HELP s s\n# TYPE s summary\ns{quantile=\"2\"} 1\ns_sum 1\ns_count 1\n", "bad quantile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.text);
    // Ends the whole test on a wrongly accepted text, because error() below may be read only from
    // a failed parse.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
  }
}

TEST(PrometheusRecorder, RendersEveryKindValidly) {
  Fixture f;
  f.built.recorder->describe("trelvon_postgres_queries_total", "Statements run, by label.\nAll.");
  f.counter("trelvon_postgres_queries_total", {{"label", "insert:sleep_requests"}}).increment(3);
  // The value holds quotes, a backslash followed by the letter n, and a real line feed. The
  // backslash and n must not come back as a line feed.
  f.counter("trelvon_postgres_queries_total", {{"label", "odd \"quoted\\ne\"\nline"}}).increment(1);
  for (const char* reason : {"full", "closed", "flush_failed"}) {
    f.counter("trelvon_lossy_batcher_dropped_total",
              {{"batcher", "essential_metrics"}, {"reason", reason}})
        .increment(0);
  }
  f.gauge("trelvon_node_up", {{"node_id", "n"}}).set(1);
  f.gauge("g_inf").set(inf);
  f.gauge("g_neg").set(-2.5);
  f.gauge("g_nan").set(std::nan(""));
  // Both are recorded through the same handle type; the first must render as a histogram with
  // buckets, the second as a summary with quantiles.
  f.histogram("trelvon_postgres_query_seconds", {{"fn_name", "f"}, {"label", "l"}}).record(0.002);
  f.histogram("trelvon_postgres_queries_batch_size", {{"label", "l"}}).record(7);

  auto e = f.scrape();
  EXPECT_EQ(e.families["trelvon_postgres_queries_total"].type, "counter");
  EXPECT_EQ(e.families["trelvon_postgres_queries_total"].help, "Statements run, by label.\nAll.");
  // Never described, so the metric's own name serves as help; the parser refuses a family without
  // a HELP line.
  EXPECT_EQ(e.families["g_inf"].help, "g_inf");
  EXPECT_EQ(e.families["trelvon_node_up"].type, "gauge");
  EXPECT_EQ(e.families["trelvon_postgres_query_seconds"].type, "histogram");
  EXPECT_EQ(e.families["trelvon_postgres_queries_batch_size"].type, "summary");

  EXPECT_EQ(e.value("trelvon_postgres_queries_total", {{"label", "insert:sleep_requests"}}), 3);
  EXPECT_EQ(e.value("trelvon_postgres_queries_total", {{"label", "odd \"quoted\\ne\"\nline"}}), 1);
  for (const char* reason : {"full", "closed", "flush_failed"}) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(e.value("trelvon_lossy_batcher_dropped_total",
                      {{"batcher", "essential_metrics"}, {"reason", reason}}),
              0);
  }
  EXPECT_EQ(e.value("g_inf"), inf);
  EXPECT_EQ(e.value("g_neg"), -2.5);
  EXPECT_TRUE(std::isnan(e.value("g_nan")));
  const LabelSet q{{"fn_name", "f"}, {"label", "l"}};
  EXPECT_EQ(e.value("trelvon_postgres_query_seconds_count", q), 1);
  EXPECT_EQ(e.value("trelvon_postgres_query_seconds_sum", q), 0.002);
  EXPECT_EQ(e.value("trelvon_postgres_queries_batch_size_count", {{"label", "l"}}), 1);
  EXPECT_EQ(e.value("trelvon_postgres_queries_batch_size", {{"label", "l"}, {"quantile", "0.5"}}),
            7);
}

TEST(PrometheusRecorder, SecondsHistogramsUseTheNineteenBuckets) {
  Fixture f;
  auto h = f.histogram("x_seconds");
  auto e = f.scrape();  // a histogram with no observation renders every bucket at 0
  // 19 finite bounds, the +Inf bucket, then _sum and _count: 22 samples. Stopping here on a
  // mismatch also keeps samples[i] below in range.
  ASSERT_EQ(e.families["x_seconds"].samples.size(), 19u + 1 + 2);
  // Compared as text, so the number format is checked too. The order matters, as the loop expects
  // the buckets to be the family's first samples.
  const char* bounds[] = {"1e-05", "3e-05", "0.0001", "0.0003", "0.001", "0.003", "0.01",
                          "0.03",  "0.1",   "0.25",   "0.5",    "1",     "2.5",   "5",
                          "10",    "30",    "60",     "300",    "600",   "+Inf"};
  for (std::size_t i = 0; i < std::size(bounds); ++i) {
    EXPECT_EQ(e.families["x_seconds"].samples[i].labels.at("le"), bounds[i]);
  }

  struct Case {
    const char* name;
    double value;
    const char* first_le;  // the lowest bucket that counts it
  };
  // A bound belongs to its own bucket: 0.001 is first counted in le="0.001", while 0.0010001 is
  // first counted in le="0.003".
  const Case cases[] = {
      {"zero", 0, "1e-05"},           {"negative", -1, "1e-05"},
      {"on a bound", 0.001, "0.001"}, {"just above a bound", 0.0010001, "0.003"},
      {"last bound", 600, "600"},     {"above every bound", 601, "+Inf"},
      {"infinite", inf, "+Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture g;
    g.histogram("y_seconds").record(c.value);
    g.histogram("y_seconds").record(std::nan(""));  // ignored
    auto s = g.scrape();
    // Buckets are cumulative, so the single observation shows as 0 below first_le and as 1 from
    // there on. For 601 all 19 finite buckets stay 0 and only +Inf reads 1.
    bool reached = false;
    for (const auto& sample : s.families["y_seconds"].samples) {
      if (sample.name != "y_seconds_bucket") continue;
      reached = reached || sample.labels.at("le") == c.first_le;
      EXPECT_EQ(sample.value, reached ? 1 : 0) << sample.labels.at("le");
    }
    EXPECT_TRUE(reached);
    // 1 rather than 2 shows that the NaN was not counted.
    EXPECT_EQ(s.value("y_seconds_count"), 1);
  }
}

TEST(PrometheusRecorder, OneSeriesPerKeyWhateverTheLabelOrder) {
  Fixture f;
  // The same two labels in either order name one series, and a third registration joins it: 1 + 2
  // + 4 = 7. The key with b=3 stays apart, which makes two samples.
  f.counter("c_total", {{"a", "1"}, {"b", "2"}}).increment(1);
  f.counter("c_total", {{"b", "2"}, {"a", "1"}}).increment(2);
  auto kept = f.counter("c_total", {{"a", "1"}, {"b", "2"}});
  kept.increment(4);
  f.counter("c_total", {{"a", "1"}, {"b", "3"}}).increment(1);
  auto e = f.scrape();
  EXPECT_EQ(e.families["c_total"].samples.size(), 2u);
  EXPECT_EQ(e.value("c_total", {{"a", "1"}, {"b", "2"}}), 7);
  EXPECT_EQ(e.families["c_total"].samples[0].labels.at("b"), "2");  // sorted by labels
}

TEST(PrometheusRecorder, RefusesKeysThatWouldRenderInvalidly) {
  struct Case {
    const char* name;
    metrics::Key key;
    char kind;  // c, g, h
  };
  const Case cases[] = {
      {"bad metric name", {"bad-name", {}}, 'c'},
      {"leading digit", {"1abc", {}}, 'g'},
      {"bad label name", {"ok_total", {{"a-b", "x"}}}, 'c'},
      {"reserved label", {"ok_total", {{"__x", "x"}}}, 'c'},
      {"label twice", {"ok_total", {{"a", "1"}, {"a", "2"}}}, 'c'},
      {"le on a histogram", {"h_seconds", {{"le", "1"}}}, 'h'},
      {"quantile on a summary", {"s_size", {{"quantile", "1"}}}, 'h'},
      {"kind differs", {"taken_total", {}}, 'g'},
      {"clashes with a summary's count", {"s_size_count", {}}, 'c'},
      {"its count clashes with a counter", {"taken", {}}, 'h'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // These three set up the last three cases. A gauge taken_total would change a counter's kind;
    // a counter s_size_count would collide with the count line of the s_size summary; a summary
    // taken would itself write taken_count, already a counter.
    f.counter("taken_total").increment(1);
    f.counter("taken_count").increment(1);
    f.histogram("s_size").record(1);
    bool null = false;
    switch (c.kind) {
      case 'c':
        null = f.built.recorder->register_counter(c.key) == nullptr;
        break;
      case 'g':
        null = f.built.recorder->register_gauge(c.key) == nullptr;
        break;
      default:
        null = f.built.recorder->register_histogram(c.key) == nullptr;
    }
    EXPECT_TRUE(null);
    auto e = f.scrape();
    EXPECT_EQ(e.value("taken_total"), 1);
  }
}

TEST(PrometheusRecorder, CounterAbsoluteNeverLowersAndGaugesMove) {
  Fixture f;
  auto c = f.counter("c_total");
  c.absolute(10);
  // Lower than the current 10, so it is ignored; the increment then gives 11.
  c.absolute(4);
  c.increment(1);
  auto g = f.gauge("g");
  g.set(2);
  g.increment(1.5);
  g.decrement(4);
  auto e = f.scrape();
  EXPECT_EQ(e.value("c_total"), 11);
  EXPECT_EQ(e.value("g"), -0.5);
}

TEST(PrometheusRecorder, SummaryQuantilesCoverTheWindowAndTotalsEverything) {
  // Declared before the fixture so that it outlives the recorder, which gets only a pointer to it
  // through the settings.
  task_kit::ManualClock clock;
  Settings settings;
  settings.clock = &clock;
  Fixture f(settings);
  auto h = f.histogram("batch_size");
  // The values 1 to 1000 make the expected figures easy to derive: quantile q lies near 1000 * q,
  // and the sum is 1000 * 1001 / 2 = 500500.
  for (int i = 1; i <= 1000; ++i) h.record(i);
  auto e = f.scrape();
  struct Case {
    const char* quantile;
    double expected;
  };
  const Case cases[] = {{"0.5", 500}, {"0.9", 900}, {"0.99", 990}, {"0.999", 999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantile);
    const double v = e.value("batch_size", {{"quantile", c.quantile}});
    // Quantiles may be approximate, within 1.1% of the expected value: the median may read from
    // 494.5 to 505.5.
    EXPECT_NEAR(v, c.expected, c.expected * 0.011);
  }
  EXPECT_EQ(e.value("batch_size_sum"), 500500);

  // Part-way through the window the observations still count; after a whole window they do
  // not, while _sum and _count keep every observation.
  clock.advance(std::chrono::seconds(300));
  f.built.handle.run_upkeep();
  EXPECT_TRUE(f.scrape().has("batch_size", {{"quantile", "0.5"}}));
  clock.advance(std::chrono::seconds(300));
  f.built.handle.run_upkeep();
  h.record(3);
  e = f.scrape();
  EXPECT_EQ(e.value("batch_size", {{"quantile", "0.5"}}), 3);
  EXPECT_EQ(e.value("batch_size_count"), 1001);
  clock.advance(std::chrono::seconds(3600));
  // The test calls run_upkeep no more from here on, so the quantile's disappearance by the last
  // scrape must not depend on it.
  e = f.scrape();
  EXPECT_EQ(e.value("batch_size", {{"quantile", "0.5"}}), 3);  // the newest slot stays
  clock.advance(std::chrono::seconds(600));
  e = f.scrape();
  EXPECT_FALSE(e.has("batch_size", {{"quantile", "0.5"}}));
  EXPECT_EQ(e.value("batch_size_count"), 1001);
}

TEST(PrometheusRecorder, ConcurrentRecordingLosesNothing) {
  Fixture f;
  auto c = f.counter("c_total");
  auto h = f.histogram("h_seconds");
  auto s = f.histogram("s_size");
  auto g = f.gauge("g");
  constexpr int threads = 4;
  constexpr int each = 20000;
  std::vector<std::thread> workers;
  std::atomic<bool> done{false};
  // Renders and runs upkeep while the workers record. Each text must parse, so the buckets and
  // _count have to agree even in a rendering taken mid-recording.
  std::thread scraper([&] {
    while (!done.load()) {
      auto parsed = parse(f.built.handle.render());
      if (!parsed) ADD_FAILURE() << parsed.error();
      f.built.handle.run_upkeep();
    }
  });
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        c.increment(1);
        h.record(0.5);
        s.record(2);
        g.increment(1);
        // Registers anew on every turn, so the four threads race to create the series; a lost race
        // must still return the same counter.
        f.counter("c_total", {{"late", "yes"}}).increment(1);
      }
    });
  }
  // The workers are joined before done is set, so that the scraper can run beside them to their
  // end.
  for (auto& w : workers) w.join();
  done = true;
  scraper.join();
  auto e = f.scrape();
  EXPECT_EQ(e.value("c_total"), threads * each);
  EXPECT_EQ(e.value("c_total", {{"late", "yes"}}), threads * each);
  EXPECT_EQ(e.value("h_seconds_count"), threads * each);
  // Exact comparison works because adding 0.5 causes no rounding error in binary here: 80000 * 0.5
  // = 40000.
  EXPECT_EQ(e.value("h_seconds_sum"), 0.5 * threads * each);
  EXPECT_EQ(e.value("s_size_count"), threads * each);
  EXPECT_EQ(e.value("g"), threads * each);
}

TEST(PrometheusRecorder, BuildRefusesUnusableSettings) {
  struct Case {
    const char* name;
    Settings settings;
    const char* message;
  };
  // Starts from the default settings and applies one change, so each case is refused for that
  // change alone.
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"buckets not ascending", with([](Settings& s) {
         s.seconds_buckets = {1, 1};
       }),
       "histogram buckets must be finite and strictly ascending"},
      {"infinite bucket", with([](Settings& s) {
         s.seconds_buckets = {1, inf};
       }),
       "histogram buckets must be finite and strictly ascending"},
      {"quantile above 1", with([](Settings& s) {
         s.quantiles = {0.5, 1.5};
       }),
       "summary quantile 1.5 is not between 0 and 1"},
      {"one slot", with([](Settings& s) { s.summary_slots = 1; }),
       "the summary window must be positive and hold at least two slots"},
      {"no window", with([](Settings& s) { s.summary_window = {}; }),
       "the summary window must be positive and hold at least two slots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(c.settings);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), c.message);
  }
}

TEST(PrometheusUpkeep, EndsWhenCancelled) {
  task_kit::ManualClock clock;
  Fixture f;
  task_kit::CancellationToken cancel;
  std::thread t([&] { upkeep(f.built.handle, cancel, clock); });
  // Waits until the loop is waiting on the clock, so that the advance below finds it there.
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(upkeep_period);  // one upkeep, then it waits for the next tick
  ASSERT_TRUE(clock.wait_for_parked(1));
  // The clock is not advanced again, so the join returns only if cancelling by itself ends the
  // loop's wait.
  cancel.cancel();
  t.join();
}

}  // namespace
}  // namespace trelvon::prometheus_exporter_bringup
