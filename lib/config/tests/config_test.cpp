#include <trelvon/config/config.hpp>
#include <trelvon/config/parse.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace trelvon::config {
namespace {

using namespace std::chrono_literals;

// Every variable `from_env` reads, in its order.
const std::vector<std::string> all_variables = {
    "TRELVON_DATABASE_URL",
    "TRELVON_DATABASE_MAX_CONNECTIONS",
    "TRELVON_WORKER_GRPC_ADDR",
    "TRELVON_WORKER_COUNT",
    "TRELVON_CONCURRENT_PER_WORKER",
    "TRELVON_USER_MODULE",
    "TRELVON_MAX_ACTION_LIFECYCLE",
    "TRELVON_MAX_CONCURRENT_INSTANCES",
    "TRELVON_LOCK_TTL_MS",
    "TRELVON_LOCK_HEARTBEAT_MS",
    "TRELVON_PINNING_FENCING_MARGIN_MS",
    "TRELVON_WORKLOAD_POLL_INTERVAL_NS",
    "TRELVON_SNAPSHOT_BATCH_MAX",
    "TRELVON_SNAPSHOT_BATCH_DELAY_MS",
    "TRELVON_ACTION_EFFECT_RECONCILER_REQUEST_BATCH_MAX",
    "TRELVON_ACTION_EFFECT_RECONCILER_REQUEST_BATCH_DELAY_MS",
    "TRELVON_WORKFLOW_COMPLETION_BATCH_MAX",
    "TRELVON_WORKFLOW_COMPLETION_BATCH_DELAY_MS",
    "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_BATCH_MAX",
    "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_BATCH_DELAY_MS",
    "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS",
    "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS",
    "TRELVON_SLEEP_POLL_INTERVAL_MS",
    "TRELVON_SLEEP_PARK_THRESHOLD_MS",
    "TRELVON_SCHEDULER_POLL_INTERVAL_MS",
    "TRELVON_SCHEDULER_BATCH_MAX",
    "TRELVON_VM_RETENTION_MS",
    "TRELVON_VM_SWEEP_INTERVAL_MS",
    "TRELVON_EXECUTABLE_RETENTION_MS",
    "TRELVON_EXECUTABLE_SWEEP_INTERVAL_MS",
    "TRELVON_WORKER_ATTACH_TIMEOUT_MS",
    "TRELVON_MAX_DRAINING_WORKERS",
};

// Read by the observability settings (step 27), between the scheduler and the caches.
const std::vector<std::string> observability_variables = {
    "TRELVON_OBSERVABILITY_DATABASE_URL",
    "TRELVON_OBSERVABILITY_READ_DATABASE_URL",
    "TRELVON_OBSERVABILITY_POSTGRES_MAX_CONNECTIONS",
    "TRELVON_OBSERVABILITY_POSTGRES_READ_MAX_CONNECTIONS",
    "TRELVON_OBSERVABILITY_POSTGRES_STATEMENT_TIMEOUT_MS",
    "TRELVON_OBSERVABILITY_POSTGRES_READ_STATEMENT_TIMEOUT_MS",
    "TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS",
    "TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_BATCH",
    "TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_DELAY_MS",
    "TRELVON_OBSERVABILITY_EVENTS_SINK_FLUSHERS",
    "TRELVON_OBSERVABILITY_EVENTS_RETENTION_MS",
    "TRELVON_OBSERVABILITY_EVENTS_RETENTION_SWEEP_INTERVAL_MS",
    "TRELVON_OBSERVABILITY_EVENTS_RECORD_SNAPSHOT_PERSISTED",
};

// Read by the HTTP settings (step 26), between the scheduler and the observability settings.
const std::vector<std::string> http_variables = {"TRELVON_HTTP_ENABLED", "TRELVON_HTTP_ADDR"};

const std::string url = "postgresql://trelvon:hunter2@127.0.0.1:5432/engine";

// Sets exactly the given variables for one test; every other one of the list is unset.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& vars) {
    for (const auto& v : all_variables) ::unsetenv(v.c_str());
    for (const auto& v : observability_variables) ::unsetenv(v.c_str());
    for (const auto& v : http_variables) ::unsetenv(v.c_str());
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Environment() {
    for (const auto& v : all_variables) ::unsetenv(v.c_str());
    for (const auto& v : observability_variables) ::unsetenv(v.c_str());
    for (const auto& v : http_variables) ::unsetenv(v.c_str());
  }
};

std::string prefix(const std::string& key) {
  return "error reading " + key + " env var: ";
}

// What the node says first of these settings (the database URL added), as it would refuse to
// start: the reader's refusal, else the lock settings'; none when it starts.
std::optional<std::string> refusal(std::map<std::string, std::string> vars) {
  vars.emplace("TRELVON_DATABASE_URL", url);
  Environment env(vars);
  auto got = WorkerConfig::from_env();
  if (!got) return got.error().message();
  return lock_settings_error(*got);
}

// The value a refusal tells as the largest (or the smallest) its setting takes, and the
// setting: the one the reader names, else the one the message begins with.
struct Told {
  std::string key;
  std::string value;
  bool largest;
};
std::optional<Told> told(const std::string& message) {
  static const std::regex bound(
      R"((largest|smallest) it takes(?: at this limit)?(?:, | is )(\d+))");
  static const std::regex read_key(R"(error reading (\w+) env var)");
  static const std::regex first_key(R"(^(TRELVON_\w+) is )");
  std::smatch b;
  std::smatch k;
  if (!std::regex_search(message, b, bound)) return std::nullopt;
  if (!std::regex_search(message, k, read_key) && !std::regex_search(message, k, first_key)) {
    return std::nullopt;
  }
  return Told{k[1], b[2], b[1] == "largest"};
}

// One more, or one less, than a decimal (which may be 2^64 - 1).
std::string plus_one(std::string n) {
  for (auto i = n.size(); i-- > 0;) {
    if (n[i] != '9') {
      ++n[i];
      return n;
    }
    n[i] = '0';
  }
  return "1" + n;
}
std::string minus_one(const std::string& n) {
  return std::to_string(std::stoull(n) - 1);
}

// A refusal that tells a largest (or a smallest) tells one that starts beside the settings in
// force, and the next value past it is refused.
void expect_told_bound_starts(const std::map<std::string, std::string>& vars,
                              const std::string& message) {
  SCOPED_TRACE(message);
  const auto t = told(message);
  if (!t) return;
  auto at = vars;
  at[t->key] = t->value;
  EXPECT_EQ(refusal(at), std::nullopt) << t->key << "=" << t->value;
  auto past = vars;
  past[t->key] = t->largest ? plus_one(t->value) : minus_one(t->value);
  EXPECT_NE(refusal(past), std::nullopt) << t->key << "=" << past[t->key];
}

TEST(WorkerConfig, DefaultsWithOnlyTheUrl) {
  Environment env({{"TRELVON_DATABASE_URL", url}});
  auto c = WorkerConfig::from_env();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->database_url.expose_secret(), url);
  EXPECT_EQ(c->database_max_connections, 25u);
  EXPECT_EQ(c->worker_grpc_addr.to_string(), "127.0.0.1:24118");
  EXPECT_EQ(c->worker_count, available_parallelism());
  EXPECT_EQ(c->concurrent_per_worker, 10u);
  EXPECT_TRUE(c->user_modules.empty());
  EXPECT_FALSE(c->max_action_lifecycle.has_value());
  EXPECT_EQ(c->max_concurrent_instances, 500u);
  EXPECT_EQ(c->lock_ttl, 15s);
  EXPECT_EQ(c->lock_heartbeat, 5s);
  EXPECT_EQ(c->pinning_fencing_margin, 1s);
  EXPECT_EQ(c->workload_poll_interval, 1ms);
  EXPECT_EQ(c->snapshot_batch_max, 256u);
  EXPECT_EQ(c->snapshot_batch_delay, 5ms);
  EXPECT_EQ(c->action_effect_reconciler_request_batch_max, 256u);
  EXPECT_EQ(c->action_effect_reconciler_request_batch_delay, 5ms);
  EXPECT_EQ(c->workflow_completion_batch_max, 256u);
  EXPECT_EQ(c->workflow_completion_batch_delay, 5ms);
  EXPECT_EQ(c->action_effect_reconciler_lock_batch_max, 256u);
  EXPECT_EQ(c->action_effect_reconciler_lock_batch_delay, 5ms);
  EXPECT_EQ(c->action_effect_reconciler_lock_ttl, 15s);
  EXPECT_EQ(c->action_effect_reconciler_lock_heartbeat, 5s);
  EXPECT_EQ(c->sleep_poll_interval, 250ms);
  EXPECT_EQ(c->sleep_park_threshold, 2s);
  EXPECT_EQ(c->scheduler_poll_interval, 1s);
  EXPECT_EQ(c->scheduler_batch_max, 64u);
  EXPECT_EQ(c->vm_retention, 60s);
  EXPECT_EQ(c->vm_sweep_interval, 10s);
  EXPECT_EQ(c->executable_retention, 300s);
  EXPECT_EQ(c->executable_sweep_interval, 60s);
  EXPECT_EQ(c->worker_attach_timeout, 120s);
  EXPECT_EQ(c->max_draining_workers, c->worker_count);
  EXPECT_GE(available_parallelism(), 1u);
}

TEST(WorkerConfig, DebugFormNeverShowsTheUrl) {
  Environment env({{"TRELVON_DATABASE_URL", url},
                   {"TRELVON_USER_MODULE", "a, b"},
                   {"TRELVON_WORKER_COUNT", "3"}});
  auto c = WorkerConfig::from_env();
  ASSERT_TRUE(c.has_value());
  const std::string d = c->debug();
  EXPECT_EQ(d.find("hunter2"), std::string::npos) << d;
  EXPECT_EQ(d.find("127.0.0.1:5432"), std::string::npos) << d;
  EXPECT_EQ(d.rfind("WorkerConfig { database_url: SecretString([REDACTED]), "
                    "database_max_connections: 25, worker_grpc_addr: 127.0.0.1:24118, "
                    "worker_count: 3, concurrent_per_worker: 10, user_modules: [\"a\", \"b\"], "
                    "max_action_lifecycle: None, max_concurrent_instances: 500, lock_ttl: 15s, "
                    "lock_heartbeat: 5s, pinning_fencing_margin: 1s, "
                    "workload_poll_interval: 1ms, ",
                    0),
            0u)
      << d;
}

struct ValueCase {
  std::string name;
  std::map<std::string, std::string> vars;  // besides the URL
  std::function<void(const WorkerConfig&)> check;
};

TEST(WorkerConfig, AcceptedValues) {
  const ValueCase cases[] = {
      {"worker count used unchanged, no upper bound",
       {{"TRELVON_WORKER_COUNT", "100000"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.worker_count, 100000u); }},
      {"draining workers bounded apart from the worker count",
       {{"TRELVON_WORKER_COUNT", "4"}, {"TRELVON_MAX_DRAINING_WORKERS", "1"}},
       [](const WorkerConfig& c) {
         EXPECT_EQ(c.worker_count, 4u);
         EXPECT_EQ(c.max_draining_workers, 1u);
       }},
      {"draining workers default to the worker count",
       {{"TRELVON_WORKER_COUNT", "6"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.max_draining_workers, 6u); }},
      {"action lifecycle 1",
       {{"TRELVON_MAX_ACTION_LIFECYCLE", "1"}},
       [](const WorkerConfig& c) {
         EXPECT_EQ(c.max_action_lifecycle, std::optional<uint64_t>(1));
       }},
      {"user modules trimmed, empty pieces dropped, order and duplicates kept",
       {{"TRELVON_USER_MODULE", " a.b ,, c\t,\u00a0a.b\u3000, ,"}},
       [](const WorkerConfig& c) {
         EXPECT_EQ(c.user_modules, (std::vector<std::string>{"a.b", "c", "a.b"}));
       }},
      {"only commas and blanks",
       {{"TRELVON_USER_MODULE", " , ,,"}},
       [](const WorkerConfig& c) { EXPECT_TRUE(c.user_modules.empty()); }},
      {"poll interval of one nanosecond",
       {{"TRELVON_WORKLOAD_POLL_INTERVAL_NS", "1"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.workload_poll_interval, 1ns); }},
      {"lock ttl of one millisecond",
       {{"TRELVON_LOCK_TTL_MS", "1"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.lock_ttl, 1ms); }},
      {"heartbeat longer than the ttl",
       {{"TRELVON_LOCK_TTL_MS", "10"}, {"TRELVON_LOCK_HEARTBEAT_MS", "20"}},
       [](const WorkerConfig& c) { EXPECT_GT(c.lock_heartbeat, c.lock_ttl); }},
      {"64-bit settings take the largest value",
       {{"TRELVON_SNAPSHOT_BATCH_MAX", "18446744073709551615"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.snapshot_batch_max, UINT64_MAX); }},
      {"worker bridge address in IPv6",
       {{"TRELVON_WORKER_GRPC_ADDR", "[::1]:7000"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.worker_grpc_addr.to_string(), "[::1]:7000"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = c.vars;
    vars["TRELVON_DATABASE_URL"] = url;
    Environment env(vars);
    auto got = WorkerConfig::from_env();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    c.check(*got);
  }
}

// Every duration and count the node reads, at 1, its default, the largest it takes and one more:
// each is taken as given up to the largest, and one more is refused naming the setting, the value
// and the largest.
TEST(WorkerConfig, EachDurationAndCountAtItsBounds) {
  struct Bound {
    std::string key;
    std::string default_text;
    std::string largest;
    std::string unit;  // " ms", " ns" or "" for a count
  };
  const std::string u64 = "18446744073709551615";
  const std::string day = "86400000";
  const std::string year = "31536000000";
  const std::string hour = "3600000";
  const Bound bounds[] = {
      {"TRELVON_DATABASE_MAX_CONNECTIONS", "25", "4294967295", ""},
      {"TRELVON_WORKER_COUNT", "", u64, ""},
      {"TRELVON_CONCURRENT_PER_WORKER", "10", u64, ""},
      {"TRELVON_MAX_ACTION_LIFECYCLE", "", u64, ""},
      {"TRELVON_MAX_CONCURRENT_INSTANCES", "500", u64, ""},
      {"TRELVON_LOCK_TTL_MS", "15000", day, " ms"},
      // Beside the other lock settings at their defaults: a lifetime of 15,000 ms less the
      // margin (1,000 ms) or the heartbeat (5,000 ms), less one.
      {"TRELVON_LOCK_HEARTBEAT_MS", "5000", "13999", " ms"},
      {"TRELVON_PINNING_FENCING_MARGIN_MS", "1000", "9999", " ms"},
      {"TRELVON_WORKLOAD_POLL_INTERVAL_NS", "1000000", "1000000000", " ns"},
      {"TRELVON_SNAPSHOT_BATCH_MAX", "256", u64, ""},
      {"TRELVON_SNAPSHOT_BATCH_DELAY_MS", "5", "1000", " ms"},
      {"TRELVON_ACTION_EFFECT_RECONCILER_REQUEST_BATCH_MAX", "256", u64, ""},
      {"TRELVON_ACTION_EFFECT_RECONCILER_REQUEST_BATCH_DELAY_MS", "5", "1000", " ms"},
      {"TRELVON_WORKFLOW_COMPLETION_BATCH_MAX", "256", u64, ""},
      {"TRELVON_WORKFLOW_COMPLETION_BATCH_DELAY_MS", "5", "1000", " ms"},
      {"TRELVON_ACTION_EFFECT_RECONCILER_LOCK_BATCH_MAX", "256", u64, ""},
      {"TRELVON_ACTION_EFFECT_RECONCILER_LOCK_BATCH_DELAY_MS", "5", "1000", " ms"},
      {"TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS", "15000", day, " ms"},
      {"TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS", "5000", "14999", " ms"},
      {"TRELVON_SLEEP_POLL_INTERVAL_MS", "250", "60000", " ms"},
      {"TRELVON_SLEEP_PARK_THRESHOLD_MS", "2000", day, " ms"},
      {"TRELVON_SCHEDULER_POLL_INTERVAL_MS", "1000", "60000", " ms"},
      {"TRELVON_SCHEDULER_BATCH_MAX", "64", u64, ""},
      {"TRELVON_OBSERVABILITY_POSTGRES_MAX_CONNECTIONS", "4", "4294967295", ""},
      {"TRELVON_OBSERVABILITY_POSTGRES_READ_MAX_CONNECTIONS", "4", "4294967295", ""},
      {"TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS", "3", "1024", ""},
      // One fewer than the buffers at their default (3).
      {"TRELVON_OBSERVABILITY_EVENTS_SINK_FLUSHERS", "1", "2", ""},
      {"TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_BATCH", "256", u64, ""},
      {"TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_DELAY_MS", "1000", hour, " ms"},
      {"TRELVON_OBSERVABILITY_EVENTS_RETENTION_MS", "604800000", year, " ms"},
      {"TRELVON_OBSERVABILITY_EVENTS_RETENTION_SWEEP_INTERVAL_MS", "600000", hour, " ms"},
      {"TRELVON_VM_RETENTION_MS", "60000", day, " ms"},
      {"TRELVON_VM_SWEEP_INTERVAL_MS", "10000", hour, " ms"},
      {"TRELVON_EXECUTABLE_RETENTION_MS", "300000", day, " ms"},
      {"TRELVON_EXECUTABLE_SWEEP_INTERVAL_MS", "60000", hour, " ms"},
      {"TRELVON_WORKER_ATTACH_TIMEOUT_MS", "120000", day, " ms"},
      {"TRELVON_MAX_DRAINING_WORKERS", "", u64, ""},
  };
  for (const Bound& b : bounds) {
    // Taken, and the node starts with it: the smallest, the largest, the default. The smallest
    // is 1 but for the sink's buffers (2) and the lock lifetimes, which must be longer than
    // their heartbeat (and the pins' margin) at their defaults.
    const std::map<std::string, std::string> smallest = {
        {"TRELVON_LOCK_TTL_MS", "6001"},
        {"TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS", "5001"},
        {"TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS", "2"}};
    const auto least = smallest.find(b.key);
    std::vector<std::string> accepted = {least == smallest.end() ? "1" : least->second, b.largest};
    if (!b.default_text.empty()) accepted.push_back(b.default_text);
    for (const std::string& value : accepted) {
      SCOPED_TRACE(b.key + "=" + value);
      Environment env({{"TRELVON_DATABASE_URL", url}, {b.key, value}});
      auto got = WorkerConfig::from_env();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(lock_settings_error(*got), std::nullopt);
      const std::string form = got->debug();
      EXPECT_FALSE(form.empty());
    }
    // One more is refused naming the setting, the value and that largest.
    const std::string over = plus_one(b.largest);
    SCOPED_TRACE(b.key + "=" + over);
    const auto message = refusal({{b.key, over}});
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find(b.key), std::string::npos) << *message;
    EXPECT_NE(message->find(over + b.unit), std::string::npos) << *message;
    const auto t = told(*message);
    ASSERT_TRUE(t.has_value()) << *message;
    EXPECT_EQ(t->key, b.key) << *message;
    EXPECT_EQ(t->value, b.largest) << *message;
    // Far more (the lock settings' largest beside the others at their defaults, not a day).
    if (b.largest.size() < 20) {
      const std::string far = "99999999999999999999999";
      const auto far_message = refusal({{b.key, far}});
      ASSERT_TRUE(far_message.has_value());
      EXPECT_TRUE(far_message->ends_with(prefix(b.key) + "unable to parse: " + far + b.unit +
                                         " is more than the largest it takes, " + b.largest +
                                         b.unit))
          << *far_message;
    }
  }
}

// The durations kept as given: the largest of each comes out unchanged.
TEST(WorkerConfig, TheLargestDurationsAreKeptExactly) {
  Environment env({{"TRELVON_DATABASE_URL", url},
                   {"TRELVON_LOCK_TTL_MS", "86400000"},
                   {"TRELVON_WORKLOAD_POLL_INTERVAL_NS", "1000000000"},
                   {"TRELVON_SNAPSHOT_BATCH_DELAY_MS", "1000"},
                   {"TRELVON_SLEEP_POLL_INTERVAL_MS", "60000"},
                   {"TRELVON_VM_SWEEP_INTERVAL_MS", "3600000"}});
  auto got = WorkerConfig::from_env();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->lock_ttl, 24h);
  EXPECT_EQ(got->workload_poll_interval, 1s);
  EXPECT_EQ(got->snapshot_batch_delay, 1s);
  EXPECT_EQ(got->sleep_poll_interval, 1min);
  EXPECT_EQ(got->vm_sweep_interval, 1h);
}

// The lock settings that only work together: each heartbeat below its lifetime, the pins'
// heartbeat and margin together below their lifetime; the setting named is one that can be set
// alone to make them work, with the largest (the lifetime: the smallest) it takes beside the
// others as they are.
TEST(WorkerConfig, LockSettingsThatCannotWorkTogether) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{{"TRELVON_LOCK_TTL_MS", "4000"}, {"TRELVON_LOCK_HEARTBEAT_MS", "3999"}},
       "TRELVON_LOCK_HEARTBEAT_MS is 3999 ms, not shorter than TRELVON_LOCK_TTL_MS less "
       "TRELVON_PINNING_FENCING_MARGIN_MS (3000 ms): the largest it takes is 2999 ms"},
      {{{"TRELVON_LOCK_TTL_MS", "4000"}, {"TRELVON_LOCK_HEARTBEAT_MS", "2999"}}, ""},
      {{{"TRELVON_LOCK_TTL_MS", "86400000"}, {"TRELVON_LOCK_HEARTBEAT_MS", "86399999"}},
       "TRELVON_LOCK_HEARTBEAT_MS is 86399999 ms, not shorter than TRELVON_LOCK_TTL_MS less "
       "TRELVON_PINNING_FENCING_MARGIN_MS (86399000 ms): the largest it takes is 86398999 ms"},
      {{{"TRELVON_LOCK_TTL_MS", "86400000"}, {"TRELVON_LOCK_HEARTBEAT_MS", "86400000"}},
       "TRELVON_LOCK_HEARTBEAT_MS is 86400000 ms, not shorter than TRELVON_LOCK_TTL_MS less "
       "TRELVON_PINNING_FENCING_MARGIN_MS (86399000 ms): the largest it takes is 86398999 ms"},
      {{{"TRELVON_LOCK_TTL_MS", "86400000"},
        {"TRELVON_LOCK_HEARTBEAT_MS", "86398999"},
        {"TRELVON_PINNING_FENCING_MARGIN_MS", "1000"}},
       ""},
      {{{"TRELVON_LOCK_TTL_MS", "86400000"},
        {"TRELVON_LOCK_HEARTBEAT_MS", "86399000"},
        {"TRELVON_PINNING_FENCING_MARGIN_MS", "1000"}},
       "TRELVON_LOCK_HEARTBEAT_MS is 86399000 ms, not shorter than TRELVON_LOCK_TTL_MS less "
       "TRELVON_PINNING_FENCING_MARGIN_MS (86399000 ms): the largest it takes is 86398999 ms"},
      // The one of the two set away from its default is named.
      {{{"TRELVON_PINNING_FENCING_MARGIN_MS", "10000"}},
       "TRELVON_PINNING_FENCING_MARGIN_MS is 10000 ms, not shorter than TRELVON_LOCK_TTL_MS less "
       "TRELVON_LOCK_HEARTBEAT_MS (10000 ms): the largest it takes is 9999 ms"},
      {{{"TRELVON_LOCK_HEARTBEAT_MS", "14000"}},
       "TRELVON_LOCK_HEARTBEAT_MS is 14000 ms, not shorter than TRELVON_LOCK_TTL_MS less "
       "TRELVON_PINNING_FENCING_MARGIN_MS (14000 ms): the largest it takes is 13999 ms"},
      {{{"TRELVON_LOCK_TTL_MS", "1001"}, {"TRELVON_LOCK_HEARTBEAT_MS", "1"}},
       "TRELVON_PINNING_FENCING_MARGIN_MS is 1000 ms, not shorter than TRELVON_LOCK_TTL_MS less "
       "TRELVON_LOCK_HEARTBEAT_MS (1000 ms): the largest it takes is 999 ms"},
      {{{"TRELVON_LOCK_TTL_MS", "3"},
        {"TRELVON_LOCK_HEARTBEAT_MS", "1"},
        {"TRELVON_PINNING_FENCING_MARGIN_MS", "1"}},
       ""},
      {{{"TRELVON_LOCK_TTL_MS", "2"},
        {"TRELVON_LOCK_HEARTBEAT_MS", "1"},
        {"TRELVON_PINNING_FENCING_MARGIN_MS", "1"}},
       "TRELVON_LOCK_TTL_MS is 2 ms, not longer than TRELVON_LOCK_HEARTBEAT_MS (1 ms) and "
       "TRELVON_PINNING_FENCING_MARGIN_MS (1 ms) together: the smallest it takes is 3 ms"},
      {{{"TRELVON_LOCK_TTL_MS", "1000"},
        {"TRELVON_LOCK_HEARTBEAT_MS", "86400000"},
        {"TRELVON_PINNING_FENCING_MARGIN_MS", "86400000"}},
       "TRELVON_LOCK_HEARTBEAT_MS (86400000 ms) and TRELVON_PINNING_FENCING_MARGIN_MS (86400000 "
       "ms) together must be shorter than TRELVON_LOCK_TTL_MS (1000 ms), which takes at most "
       "86400000 ms"},
      {{{"TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS", "86400000"},
        {"TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS", "86399999"}},
       ""},
      {{{"TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS", "1"},
        {"TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS", "1"}},
       "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS is 1 ms, not longer than "
       "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS (1 ms): the smallest it takes is 2 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto error = refusal(c.vars);
    if (c.error.empty()) {
      EXPECT_EQ(error, std::nullopt);
      continue;
    }
    EXPECT_EQ(error, c.error);
    expect_told_bound_starts(c.vars, c.error);
  }
}

// Lock settings generated from a fixed seed (each at 1, 2, about a second, about a day, past a
// day, far past it, or anywhere up to a day; the lifetimes up to a day, at most one of the pins'
// heartbeat and margin past it, the pins' or the requests' settings at their defaults): the node
// starts exactly when each heartbeat is shorter than its lifetime and the pins' heartbeat and
// margin together are shorter than theirs, and every refusal that tells a largest (or a
// smallest) tells one that starts beside the others as they are, the next value past it refused.
TEST(WorkerConfig, EveryToldLockBoundStarts) {
  std::mt19937_64 random(98);
  const std::uint64_t day = 86'400'000;
  const auto pick = [&](bool past_a_day) -> std::string {
    switch (random() % (past_a_day ? 7 : 5)) {
      case 0:
        return "1";
      case 1:
        return "2";
      case 2:
        return std::to_string(1000 + random() % 3);
      case 3:
        return std::to_string(day - random() % 3);
      case 5:
        return std::to_string(day + 1);
      case 6:
        return "99999999999999999999999";
      default:
        return std::to_string(1 + random() % day);
    }
  };
  const std::string ttl_key = "TRELVON_LOCK_TTL_MS";
  const std::string heartbeat_key = "TRELVON_LOCK_HEARTBEAT_MS";
  const std::string margin_key = "TRELVON_PINNING_FENCING_MARGIN_MS";
  const std::string request_ttl_key = "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS";
  const std::string request_heartbeat_key = "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS";
  int refused = 0;
  int told_bounds = 0;
  for (int i = 0; i < 600; ++i) {
    std::map<std::string, std::string> vars;
    const auto maybe_set = [&](const std::string& key, bool past_a_day) {
      if (random() % 4 != 0) vars[key] = pick(past_a_day);  // else its default
    };
    if (i % 3 != 0) {
      const bool heartbeat_past = random() % 2 == 0;
      maybe_set(ttl_key, false);
      maybe_set(heartbeat_key, heartbeat_past);
      maybe_set(margin_key, !heartbeat_past);
    } else {
      maybe_set(request_ttl_key, false);
      maybe_set(request_heartbeat_key, true);
    }
    const auto value = [&](const std::string& key, std::uint64_t def) -> std::uint64_t {
      auto it = vars.find(key);
      if (it == vars.end()) return def;
      return it->second.size() > 18 ? UINT64_MAX : std::stoull(it->second);
    };
    const std::uint64_t ttl = value(ttl_key, 15000);
    const std::uint64_t heartbeat = value(heartbeat_key, 5000);
    const std::uint64_t margin = value(margin_key, 1000);
    const std::uint64_t request_ttl = value(request_ttl_key, 15000);
    const std::uint64_t request_heartbeat = value(request_heartbeat_key, 5000);
    const bool fit = heartbeat <= day && margin <= day && request_heartbeat <= day &&
                     heartbeat + margin < ttl && request_heartbeat < request_ttl;
    const auto message = refusal(vars);
    SCOPED_TRACE(fmt::format("ttl {} heartbeat {} margin {} request ttl {} request heartbeat {}",
                             ttl, heartbeat, margin, request_ttl, request_heartbeat));
    EXPECT_EQ(message == std::nullopt, fit) << message.value_or("");
    if (!message) continue;
    ++refused;
    told_bounds += told(*message) ? 1 : 0;
    expect_told_bound_starts(vars, *message);
  }
  EXPECT_GT(refused, 150);
  EXPECT_GT(told_bounds, 150);
}

struct BadCase {
  std::string key;
  std::string value;
  FromEnvError::Kind kind;
  std::string reason;  // the text after "error reading {key} env var: "
};

// Each variable in turn with a refused value, every other one valid.
TEST(WorkerConfig, EachVariableReportsItsError) {
  const std::string zero = "unable to parse: number would be zero for non-zero type";
  const std::string digit = "unable to parse: invalid digit found in string";
  using K = FromEnvError::Kind;
  std::vector<BadCase> cases = {
      {"TRELVON_DATABASE_MAX_CONNECTIONS", "4294967296", K::IntOrDefault,
       "unable to parse: 4294967296 is more than the largest it takes, 4294967295"},
      {"TRELVON_WORKER_GRPC_ADDR", "localhost:1", K::SocketAddrOrDefault,
       "unable to parse: invalid socket address syntax"},
      {"TRELVON_WORKER_COUNT", "0", K::Int, zero},
      {"TRELVON_WORKER_COUNT", "", K::Int,
       "unable to parse: cannot parse integer from empty string"},
      {"TRELVON_USER_MODULE", "\xff", K::ListOrDefault, "value is not a valid unicode"},
      {"TRELVON_MAX_ACTION_LIFECYCLE", "0", K::Int, zero},
      {"TRELVON_WORKLOAD_POLL_INTERVAL_NS", "0", K::IntOrDefault, zero},
  };
  // Every remaining integer and duration refuses zero and a non-digit the same way.
  for (std::size_t i = 0; i < all_variables.size(); ++i) {
    const auto& key = all_variables[i];
    if (i < 8 && key != "TRELVON_CONCURRENT_PER_WORKER" &&
        key != "TRELVON_MAX_CONCURRENT_INSTANCES") {
      continue;
    }
    // Without a default of its own: absent means the worker count.
    const K kind = key == "TRELVON_MAX_DRAINING_WORKERS" ? K::Int : K::IntOrDefault;
    cases.push_back({key, "0", kind, zero});
    cases.push_back({key, "5s", kind, digit});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    Environment env({{"TRELVON_DATABASE_URL", url}, {c.key, c.value}});
    auto got = WorkerConfig::from_env();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message(), prefix(c.key) + c.reason);
    ASSERT_TRUE(std::holds_alternative<env::Error>(got.error().error));
    EXPECT_EQ(std::get<env::Error>(got.error().error).key, c.key);
  }
}

TEST(WorkerConfig, OnlyTheEarliestBadVariableIsReported) {
  std::map<std::string, std::string> vars;
  for (const auto& v : all_variables) vars[v] = "x";
  vars.erase("TRELVON_DATABASE_URL");
  vars.erase("TRELVON_USER_MODULE");  // a list never refuses text
  {
    Environment env(vars);
    auto got = WorkerConfig::from_env();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, FromEnvError::Kind::Must);
    EXPECT_EQ(got.error().message(), prefix("TRELVON_DATABASE_URL") + "not set");
    EXPECT_EQ(got.error().debug(),
              "Must(Error { key: \"TRELVON_DATABASE_URL\", reason: MustError::NotSet })");
  }
  // Walking the list: with every earlier variable valid, each one is the one reported.
  for (std::size_t i = 1; i < all_variables.size(); ++i) {
    if (all_variables[i] == "TRELVON_USER_MODULE") continue;
    SCOPED_TRACE(all_variables[i]);
    std::map<std::string, std::string> walk{{"TRELVON_DATABASE_URL", url}};
    for (std::size_t j = i; j < all_variables.size(); ++j) {
      if (all_variables[j] != "TRELVON_USER_MODULE") walk[all_variables[j]] = "x";
    }
    Environment env(walk);
    auto got = WorkerConfig::from_env();
    ASSERT_FALSE(got.has_value());
    const std::string text = all_variables[i] == "TRELVON_WORKER_GRPC_ADDR"
                                 ? "invalid socket address syntax"
                                 : "invalid digit found in string";
    EXPECT_EQ(got.error().message(), prefix(all_variables[i]) + "unable to parse: " + text);
    EXPECT_EQ(got.error().causes(), (std::vector<std::string>{"unable to parse: " + text, text}));
  }
}

TEST(WorkerConfig, ObservabilitySettingsAreReadBetweenTheSchedulerAndTheCaches) {
  {
    Environment env({{"TRELVON_DATABASE_URL", url}});
    auto got = WorkerConfig::from_env();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->observability.has_value());
    EXPECT_NE(got->debug().find("observability: ObservabilityConfig { .. }"), std::string::npos);
  }
  const std::map<std::string, std::string> bad_observability = {
      {"TRELVON_DATABASE_URL", url},
      {"TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS", "0"},
      {"TRELVON_VM_RETENTION_MS", "x"}};
  {
    Environment env(bad_observability);
    auto got = WorkerConfig::from_env();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, FromEnvError::Kind::Observability);
    EXPECT_EQ(got.error().message().rfind("observability: ", 0), 0u) << got.error().message();
    EXPECT_EQ(got.error().debug().rfind("Observability(", 0), 0u);
  }
  {
    auto earlier = bad_observability;
    earlier["TRELVON_SCHEDULER_BATCH_MAX"] = "0";
    Environment env(earlier);
    auto got = WorkerConfig::from_env();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), prefix("TRELVON_SCHEDULER_BATCH_MAX") +
                                         "unable to parse: number would be zero for non-zero type");
  }
}

TEST(WorkerConfig, HttpSettingsAreReadAfterTheSchedulerAndBeforeObservability) {
  {
    Environment env({{"TRELVON_DATABASE_URL", url}});
    auto got = WorkerConfig::from_env();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->http.enabled);
    EXPECT_EQ(got->http.addr.to_string(), "0.0.0.0:24119");
    EXPECT_NE(got->debug().find("scheduler_batch_max: 64, http: HttpConfig { enabled: false, addr: "
                                "0.0.0.0:24119 }, observability: "),
              std::string::npos)
        << got->debug();
  }
  const std::string enabled_text =
      "error reading TRELVON_HTTP_ENABLED env var: unable to parse: provided string was not "
      "`true` or `false`";
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    FromEnvError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"http before observability",
       {{"TRELVON_HTTP_ENABLED", "TRUE"}, {"TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS", "0"}},
       FromEnvError::Kind::Http,
       "http: enabled: " + enabled_text},
      {"address",
       {{"TRELVON_HTTP_ENABLED", "true"}, {"TRELVON_HTTP_ADDR", "localhost"}},
       FromEnvError::Kind::Http,
       "http: addr: error reading TRELVON_HTTP_ADDR env var: unable to parse: invalid socket "
       "address syntax"},
      {"scheduler before http",
       {{"TRELVON_HTTP_ENABLED", "1"}, {"TRELVON_SCHEDULER_BATCH_MAX", "0"}},
       FromEnvError::Kind::IntOrDefault,
       prefix("TRELVON_SCHEDULER_BATCH_MAX") +
           "unable to parse: number would be zero for non-zero type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = c.vars;
    vars["TRELVON_DATABASE_URL"] = url;
    Environment env(vars);
    auto got = WorkerConfig::from_env();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message(), c.message);
  }
  Environment env({{"TRELVON_DATABASE_URL", url}, {"TRELVON_HTTP_ENABLED", "yes"}});
  auto got = WorkerConfig::from_env();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().causes(),
            (std::vector<std::string>{"enabled: " + enabled_text, enabled_text,
                                      "unable to parse: provided string was not `true` or `false`",
                                      "provided string was not `true` or `false`"}));
  EXPECT_EQ(got.error().debug().rfind("Http(Enabled(Error { key: \"TRELVON_HTTP_ENABLED\"", 0), 0u)
      << got.error().debug();
}

TEST(WorkerConfig, AnEmptyUrlIsRefusedAsSuch) {
  // The empty text is a set variable, never replaced by a default: it is refused as empty, not
  // later as a URL without a scheme by the settings that default to it.
  Environment env(std::map<std::string, std::string>{{"TRELVON_DATABASE_URL", ""}});
  auto got = WorkerConfig::from_env();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, FromEnvError::Kind::Must);
  EXPECT_EQ(got.error().message(),
            prefix("TRELVON_DATABASE_URL") + "unable to parse: empty string");
}

struct DurationCase {
  Duration value;
  std::string text;
};

TEST(VmLimits, CopiedBytesAreABoundOfTheirOwn) {
  const std::string key = "TRELVON_VM_MAX_COPIED_BYTES_BETWEEN_EFFECTS";
  struct LimitCase {
    std::string value;  // empty: unset
    std::uint64_t copied;
    std::string error;  // empty: read
  };
  const std::vector<LimitCase> cases = {
      {"", std::uint64_t{16} << 30, ""},
      {"1", 1, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"0", 0, prefix(key) + "unable to parse: number would be zero for non-zero type"},
      {"16GiB", 0, prefix(key) + "unable to parse: invalid digit found in string"},
      {"18446744073709551616", 0,
       prefix(key) + "unable to parse: 18446744073709551616 is more than the largest it takes, "
                     "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.value.empty()) {
      ::unsetenv(key.c_str());
    } else {
      ::setenv(key.c_str(), c.value.c_str(), 1);
    }
    auto limits = vm_limits_from_env();
    ::unsetenv(key.c_str());
    if (!c.error.empty()) {
      ASSERT_FALSE(limits.has_value());
      EXPECT_EQ(limits.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(limits.has_value()) << limits.error().message();
    EXPECT_EQ(limits->max_copied_bytes_between_effects, c.copied);
    // The step bound stays its own.
    EXPECT_EQ(limits->max_steps_between_effects, 200'000'000u);
    EXPECT_TRUE(vm_limits_debug(*limits).ends_with(
        fmt::format("max_steps_between_effects: 200000000, max_copied_bytes_between_effects: {} }}",
                    c.copied)));
  }
}

TEST(DurationDebug, Forms) {
  const DurationCase cases[] = {
      {15s, "15s"},        {250ms, "250ms"}, {1ns, "1ns"}, {1500ms, "1.5s"},
      {1001us, "1.001ms"}, {0ns, "0ns"},     {1us, "1µs"}, {60s, "60s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(duration_debug(c.value), c.text);
  }
}

TEST(ListDebug, Forms) {
  EXPECT_EQ(list_debug({}), "[]");
  EXPECT_EQ(list_debug({"a", "b.c"}), "[\"a\", \"b.c\"]");
}

}  // namespace
}  // namespace trelvon::config
