/*
 * Checks how `from_env` turns environment variables into a config, or into an error with an exact
 * kind and text. The variables are set through a guard object that changes the process
 * environment, so the guard must be alive while `from_env` runs. The defaults are checked with no
 * guard in place, which presumes that the test process does not inherit these variables. Messages
 * are compared whole, so a reworded error or a changed reading order shows up here.
 */
#include <trelvon/essential_metrics_config/config.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

namespace trelvon::essential_metrics_config {
namespace {

using namespace std::chrono_literals;
using Vars = std::vector<std::pair<const char*, const char*>>;

// Sets variables for the lifetime of the object. The destructor removes them and does not restore
// earlier values, so a variable that was set before the guard is gone after it. The environment
// belongs to the whole process: no other thread should touch it meanwhile.
class ScopedEnv {
 public:
  explicit ScopedEnv(Vars vars) : vars_(std::move(vars)) {
    // The last argument makes `setenv` overwrite a value that is already there.
    for (auto [k, v] : vars_) ::setenv(k, v, 1);
  }
  ~ScopedEnv() {
    for (auto [k, v] : vars_) ::unsetenv(k);
  }
  // A copy would unset the same variables a second time, perhaps while another guard still relies
  // on them.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Holds bare pointers that the destructor reads again, so the strings must outlive the guard;
  // string literals do.
  Vars vars_;
};

TEST(EssentialMetricsConfig, DefaultsAndSettings) {
  {
    auto c = EssentialMetricsConfig::from_env();
    // gtest evaluates the streamed part only on failure, so `error()` is not read from a config
    // that parsed.
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->sample_interval, 10s);
    // The order is buffers, max_batch, max_delay, flushers.
    EXPECT_EQ(c->lossy_batcher_policy.policy(), (lossy_batcher::Policy{3, 64, 5s, 1}));
    EXPECT_EQ(c->retention, 7 * 24h);
    EXPECT_EQ(c->retention_sweep_interval, 10min);
    EXPECT_EQ(c->debug(),
              "EssentialMetricsConfig { sample_interval: 10000ms, lossy_batcher_policy: "
              "LossyBatcherPolicy { buffers: 3, max_batch: 64, max_delay: 5000ms, flushers: 1 }, "
              "retention: 604800000ms, retention_sweep_interval: 600000ms }");
  }
  // Each value differs from its default, so a setting that was not read would show. Four flushers
  // is also the most that five buffers allow.
  ScopedEnv env(Vars{{"TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS", "250"},
                     {"TRELVON_ESSENTIAL_METRICS_SINK_BUFFERS", "5"},
                     {"TRELVON_ESSENTIAL_METRICS_SINK_MAX_BATCH", "7"},
                     {"TRELVON_ESSENTIAL_METRICS_SINK_MAX_DELAY_MS", "20"},
                     {"TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS", "4"},
                     {"TRELVON_ESSENTIAL_METRICS_RETENTION_MS", "1000"},
                     {"TRELVON_ESSENTIAL_METRICS_RETENTION_SWEEP_INTERVAL_MS", "3"}});
  auto c = EssentialMetricsConfig::from_env();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->sample_interval, 250ms);
  EXPECT_EQ(c->lossy_batcher_policy.policy(), (lossy_batcher::Policy{5, 7, 20ms, 4}));
  EXPECT_EQ(c->retention, 1s);
  EXPECT_EQ(c->retention_sweep_interval, 3ms);
}

TEST(EssentialMetricsConfig, Errors) {
  using K = FromEnvError::Kind;
  struct Case {
    Vars env;
    K kind;
    std::string message;
  };
  // The flusher limit depends on the buffers. With the default 3 buffers it is 3 - 1 = 2, so 3
  // fails; with 1000 buffers that rule would allow 999, so the fixed limit of 64 applies and 65
  // fails.
  const Case cases[] = {
      // The ring's counts are read within what it takes, naming their setting: at least two
      // buffers, at most 1024; at most one flusher fewer than the buffers, at most 64.
      {{{"TRELVON_ESSENTIAL_METRICS_SINK_BUFFERS", "1"}},
       K::int_or_default,
       "int or default: error reading TRELVON_ESSENTIAL_METRICS_SINK_BUFFERS env var: unable to "
       "parse: 1 is less than the smallest it takes, 2"},
      {{{"TRELVON_ESSENTIAL_METRICS_SINK_BUFFERS", "1025"}},
       K::int_or_default,
       "int or default: error reading TRELVON_ESSENTIAL_METRICS_SINK_BUFFERS env var: unable to "
       "parse: 1025 is more than the largest it takes, 1024"},
      {{{"TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS", "3"}},
       K::int_or_default,
       "int or default: error reading TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS env var: unable to "
       "parse: 3 is more than the largest it takes, 2"},
      {{{"TRELVON_ESSENTIAL_METRICS_SINK_BUFFERS", "1000"},
        {"TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS", "65"}},
       K::int_or_default,
       "int or default: error reading TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS env var: unable to "
       "parse: 65 is more than the largest it takes, 64"},
      {{{"TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS", "0"}},
       K::int_or_default,
       "int or default: error reading TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS env var: "
       "unable to parse: number would be zero for non-zero type"},
      {{{"TRELVON_ESSENTIAL_METRICS_RETENTION_SWEEP_INTERVAL_MS", "0"}},
       K::int_or_default,
       "int or default: error reading TRELVON_ESSENTIAL_METRICS_RETENTION_SWEEP_INTERVAL_MS env "
       "var: unable to parse: number would be zero for non-zero type"},
      // The first unreadable variable in the reading order wins.
      {{{"TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS", "3"},
        {"TRELVON_ESSENTIAL_METRICS_SINK_MAX_BATCH", "x"},
        {"TRELVON_ESSENTIAL_METRICS_RETENTION_MS", ""}},
       K::int_or_default,
       "int or default: error reading TRELVON_ESSENTIAL_METRICS_SINK_MAX_BATCH env var: unable to "
       "parse: invalid digit found in string"},
      {{{"TRELVON_ESSENTIAL_METRICS_RETENTION_MS", ""}},
       K::int_or_default,
       "int or default: error reading TRELVON_ESSENTIAL_METRICS_RETENTION_MS env var: unable to "
       "parse: cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Lives for one iteration, so the variables of one case are gone before the next begins.
    ScopedEnv env(c.env);
    auto r = EssentialMetricsConfig::from_env();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace trelvon::essential_metrics_config
