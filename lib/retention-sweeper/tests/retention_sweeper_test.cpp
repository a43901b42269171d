/*
 * Drives the sweeper against a fake store with scripted results, a manual clock for the ticks and
 * captured logs and metrics. The sweeper runs on its own thread, and the test waits for the fake's
 * notification after each sweep before it advances the clock. The cut-offs still come from the
 * real wall clock, so they are checked against a range.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/metrics/debugging_recorder.hpp>
#include <trelvon/retention_sweeper/retention_sweeper.hpp>
#include <trelvon/task_kit/notify.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace trelvon::retention_sweeper {
namespace {

using namespace std::chrono_literals;
namespace pg = postgres_pool;

// Records the cut-offs it is given and answers from a script. The mutex covers the calls made from
// the sweeper thread and the reads made by the test.
class FakeRetention final : public observability_store_postgres::ApplyRetention {
 public:
  tl::expected<std::uint64_t, pg::Error> apply_retention(timestamp::UtcMicros cut) override {
    tl::expected<std::uint64_t, pg::Error> out;
    {
      std::lock_guard lock(mutex_);
      cuts_.push_back(cut);
      // Scripted results are used up from the front; once they run out, a sweep succeeds with 0
      // rows deleted.
      out = results_.empty() ? tl::expected<std::uint64_t, pg::Error>(0) : results_.front();
      if (!results_.empty()) results_.erase(results_.begin());
    }
    // Notified after the lock is released and the cut-off recorded, so a woken test finds it in
    // `cuts()` without contending for the mutex.
    swept_.notify_one();
    return out;
  }
  tl::expected<std::optional<timestamp::UtcMicros>, pg::Error> oldest_kept() override {
    std::lock_guard lock(mutex_);
    return oldest_;
  }
  void set_oldest(tl::expected<std::optional<timestamp::UtcMicros>, pg::Error> oldest) {
    std::lock_guard lock(mutex_);
    oldest_ = std::move(oldest);
  }
  // Filled directly, without the lock, so this must happen before the sweeper thread starts.
  std::vector<tl::expected<std::uint64_t, pg::Error>> results_;
  std::vector<timestamp::UtcMicros> cuts() {
    std::lock_guard lock(mutex_);
    return cuts_;
  }
  task_kit::Notify swept_;

 private:
  std::mutex mutex_;
  std::vector<timestamp::UtcMicros> cuts_;
  tl::expected<std::optional<timestamp::UtcMicros>, pg::Error> oldest_;
};

// The process's recorder, installed once for every test of this program.
metrics::DebuggingRecorder& recorder() {
  // A function-local static is initialised once, even with concurrent callers, and the same
  // recorder is returned from then on.
  static const auto installed = [] {
    auto r = std::make_shared<metrics::DebuggingRecorder>();
    metrics::install_recorder(r);
    return r;
  }();
  return *installed;
}

// Redirects the log to memory for its lifetime. The sink holds a pointer to this object, so the
// destructor removes it before the lines and mutex go away.
struct LogCapture {
  LogCapture() {
    log::set_filter_for_testing(*log::Filter::parse("trelvon_retention_sweeper=debug"));
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_sink_for_testing(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Hands over the lines and leaves an empty list behind.
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(RetentionSweeper, SweepsAtOnceThenEveryIntervalAndSurvivesErrors) {
  LogCapture logs;
  auto& metrics = recorder();
  // The recorder is shared by the whole program, so values left by another test would upset the
  // totals below.
  metrics.clear();
  task_kit::ManualClock clock;
  FakeRetention store;
  store.results_ = {tl::expected<std::uint64_t, pg::Error>(0),
                    tl::unexpected(pg::Error::pool_timed_out()),
                    tl::expected<std::uint64_t, pg::Error>(7)};
  // The oldest row kept is an hour old, whatever the sweep.
  store.set_oldest(timestamp::UtcMicros{timestamp::UtcMicros::now().micros - 3'600'000'000});
  task_kit::CancellationToken stop;
  // The sweep reads the time somewhere between `before` and `after`, so its cut-off must lie
  // between those two minus 1,500,000 microseconds.
  const auto before = timestamp::UtcMicros::now();
  auto t = task_kit::Thread::spawn(
      {"sweeper"}, [&] { run("observability_events", 1500ms, 10min, stop, store, clock); });
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(store.swept_.wait().has_value());  // before any interval passed
  const auto after = timestamp::UtcMicros::now();
  ASSERT_EQ(store.cuts().size(), 1u);
  EXPECT_GE(store.cuts()[0].micros, before.micros - 1'500'000);
  EXPECT_LE(store.cuts()[0].micros, after.micros - 1'500'000);
  // One interval of manual time releases one tick; no real ten minutes pass.
  clock.advance(10min);
  ASSERT_TRUE(store.swept_.wait().has_value());
  clock.advance(10min);
  ASSERT_TRUE(store.swept_.wait().has_value());
  stop.cancel();
  // The notification comes from inside the store call, before the pass has logged or set its
  // metrics. Joining lets the third pass finish, so the lines and values below are complete.
  t->join();
  EXPECT_EQ(store.cuts().size(), 3u);
  // Every pass is seen at the default level, with what it deleted and how long it took.
  auto lines = logs.take();
  ASSERT_EQ(lines.size(), 3u);
  struct Line {
    std::string level;
    std::string message;
    std::string field;
  };
  const Line expected[] = {
      {"INFO", "retention swept", "deleted=0"},
      {"WARN", "retention sweep failed", "timed out waiting for a database connection"},
      {"INFO", "retention swept", "deleted=7"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find(expected[i].level), std::string::npos);
    EXPECT_NE(lines[i].find(expected[i].message), std::string::npos);
    EXPECT_NE(lines[i].find("name=observability_events"), std::string::npos);
    EXPECT_NE(lines[i].find(expected[i].field), std::string::npos);
    if (expected[i].level == "INFO") {
      EXPECT_NE(lines[i].find("took_ms="), std::string::npos);
    }
  }
  const metrics::Key deleted{std::string(deleted_rows_metric), {{"name", "observability_events"}}};
  // The failed sweep adds nothing: 0 + 7 = 7.
  EXPECT_EQ(metrics.counter_value(deleted), 7u);
  const metrics::Key age{std::string(oldest_kept_age_metric), {{"name", "observability_events"}}};
  // A lower bound, since the row was 3600 seconds old when the test began and has aged a little by
  // each reading.
  EXPECT_GE(metrics.gauge_value(age), 3600.0);
}

TEST(RetentionSweeper, AlreadyCancelledReturnsWithoutSweeping) {
  FakeRetention store;
  task_kit::CancellationToken stop;
  stop.cancel();
  // Runs on the test's own thread with the system clock, so a missed cancellation would show up as
  // a hang.
  run("essential_metrics", 1s, 1s, stop, store);
  EXPECT_TRUE(store.cuts().empty());
}

TEST(CutOff, SubtractsAndRefusesOverflow) {
  EXPECT_EQ(cut_off(timestamp::UtcMicros{5'000'000}, 1500ms)->micros, 3'500'000);
  // One second is 1,000,000 microseconds, but there is room for just 1 above the minimum, so the
  // subtraction overflows and gives none.
  EXPECT_FALSE(cut_off(timestamp::UtcMicros{std::numeric_limits<std::int64_t>::min() + 1}, 1s));
}

}  // namespace
}  // namespace trelvon::retention_sweeper
