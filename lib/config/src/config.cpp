/*
 * Builds the node's configuration from environment variables, checks the lock timings against each
 * other and renders the result for logs. `from_env` is one chain of reads joined by `&&`: each
 * read stores its value or records the failure, and the first failure ends the chain. Later reads
 * use earlier values, such as the lock lifetime and the database URL, so their order matters. Lock
 * timings that don't fit together are still returned by `from_env`; `lock_settings_error` is a
 * separate step on the finished configuration, and both take their limits from the same small
 * helpers.
 */
#include <trelvon/config/config.hpp>
#include <trelvon/config/parse.hpp>

#include <fmt/format.h>

#include <sched.h>
#include <unistd.h>

namespace trelvon::config {
namespace {

// There is no `default` label, so a compiler that checks enum switches can point out a kind added
// without a name. The last return serves values outside the enum.
std::string_view kind_name(FromEnvError::Kind kind) {
  switch (kind) {
    case FromEnvError::Kind::Must:
      return "Must";
    case FromEnvError::Kind::SocketAddrOrDefault:
      return "SocketAddrOrDefault";
    case FromEnvError::Kind::IntOrDefault:
      return "IntOrDefault";
    case FromEnvError::Kind::ListOrDefault:
      return "ListOrDefault";
    case FromEnvError::Kind::Int:
      return "Int";
    case FromEnvError::Kind::Http:
      return "Http";
    case FromEnvError::Kind::Observability:
      return "Observability";
  }
  return "Unknown";
}

// Reads one setting into `out`, or records the failure with its kind.
template <typename T>
bool take(tl::expected<T, env::Error> read, FromEnvError::Kind kind, T& out,
          std::optional<FromEnvError>& failed) {
  if (!read) {
    // The first failure is the one kept, because the caller's `&&` chain makes no further read
    // once this returns false.
    failed = FromEnvError{kind, std::move(read.error())};
    return false;
  }
  out = std::move(*read);
  return true;
}

// The pins' heartbeat and fencing margin when they are not set.
constexpr std::int64_t default_lock_heartbeat_ms = 5000;
// Both constants have to equal the default texts "5000" and "1000" in `from_env`.
// `lock_settings_error` compares against them to tell which setting was changed, so a variable set
// explicitly to its default counts as unchanged.
constexpr std::int64_t default_fencing_margin_ms = 1000;

// The cast drops any part below a millisecond. The lock settings are read in whole milliseconds,
// so they lose nothing here.
std::int64_t ms_of(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The largest that works of a lock setting that only works beside others (`lock_settings_error`);
// none when no value of it does.
std::optional<std::int64_t> at_least_one(std::int64_t largest) {
  // Zero is refused as well as negatives, since a duration must be positive: a lifetime of 1 ms
  // leaves 1 - 1 = 0 and so no heartbeat.
  if (largest < 1) return std::nullopt;
  return largest;
}
// The pins' heartbeat: a refresh every heartbeat comes before the pin is fenced, its lifetime
// less the fencing margin after the last one.
std::optional<std::int64_t> largest_pin_heartbeat(std::int64_t ttl, std::int64_t margin) {
  // The 1 makes the comparison strict: heartbeat plus margin must stay below the lifetime. With a
  // lifetime of 15000 and a margin of 1000 the largest is 13999, because 14000 + 1000 would only
  // equal it.
  return at_least_one(ttl - margin - 1);
}
// The same sum solved for the margin: a lifetime of 15000 and a heartbeat of 5000 leave at most
// 9999.
std::optional<std::int64_t> largest_fencing_margin(std::int64_t ttl, std::int64_t heartbeat) {
  return at_least_one(ttl - heartbeat - 1);
}
// The request locks' heartbeat: a renewal comes before the lock lapses.
std::optional<std::int64_t> largest_request_heartbeat(std::int64_t ttl) {
  // No margin applies to these locks, so a lifetime of 15000 allows up to 14999.
  return at_least_one(ttl - 1);
}

// A lock setting read with the largest of its kind (a day), whose refusal of a larger value
// names the largest that works beside the settings in force, or, when none does, what it must
// be shorter than (`shorter_than`).
auto lifetime_telling(std::optional<std::int64_t> in_force, std::string shorter_than) {
  // The text is captured by value because the returned parser outlives this call.
  return [in_force, shorter_than = std::move(shorter_than)](std::string_view text) {
    auto read = bounds::Lifetime::parse(text);
    // Only the refusal of a too large value is reworded; successes and other errors pass through
    // as they are. The match is on the reader's wording, so this search text must change together
    // with it, or the refusal would name a day as the largest.
    if (read || read.error().text.find(" is more than the largest") == std::string::npos) {
      return read;
    }
    if (!in_force) {
      // The type is spelled through `read` because every return of a lambda with a deduced type
      // must agree.
      return decltype(read)(tl::unexpect,
                            env::ParseError{fmt::format("{} ms is more than a day, and no value "
                                                        "is shorter than {}",
                                                        text, shorter_than)});
    }
    // The same refusal, naming the largest in force.
    return env::parse_ms_within(text, bounds::Lifetime::min_ms,
                                static_cast<std::uint64_t>(*in_force));
  };
}

}  // namespace

// A reader's error is returned without a prefix, while the two groups of settings get one naming
// their source. The last `std::get` can't throw, as the other two alternatives are ruled out by
// then.
std::string FromEnvError::message() const {
  if (const auto* e = std::get_if<env::Error>(&error)) return e->message();
  if (const auto* e = std::get_if<http_config::FromEnvError>(&error)) {
    return "http: " + e->message();
  }
  return "observability: " + std::get<observability_bringup::FromEnvError>(error).message();
}
std::vector<std::string> FromEnvError::causes() const {
  if (const auto* e = std::get_if<env::Error>(&error)) return e->causes();
  return std::visit(
      [](const auto& e) -> std::vector<std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, env::Error>) {
          return e.causes();
        } else {
          // The settings' own message comes first, since `message` only shows it behind a prefix,
          // and its deeper causes follow in order.
          std::vector<std::string> out{e.message()};
          auto more = e.causes();
          out.insert(out.end(), more.begin(), more.end());
          return out;
        }
      },
      error);
}
// Kind and error are printed together because the kind tells apart reads that fail with the same
// `env::Error`, as in `Int(...)` and `Must(...)`.
std::string FromEnvError::debug() const {
  return std::visit(
      [&](const auto& e) { return fmt::format("{}({})", kind_name(kind), e.debug()); }, error);
}

std::uint64_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask is asked first because it respects pinning: a process limited to 4 of 16
  // processors gets 4. The call fails on a machine whose mask is larger than `cpu_set_t`, and the
  // online count below is used then.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // `sysconf` gives -1 when it can't tell, which becomes 1 here, so the result is never zero.
  return online > 0 ? static_cast<std::uint64_t>(online) : 1;
}

// On failure the partly filled configuration is dropped and only the error is returned.
tl::expected<WorkerConfig, FromEnvError> WorkerConfig::from_env() {
  using K = FromEnvError::Kind;
  WorkerConfig c;
  std::optional<FromEnvError> failed;
  // Each duration and count is read with the largest it takes (`bounds.hpp`).
  auto ms = [&](std::string_view key, std::string_view def, Duration& out, auto kind) {
    // `kind` is an empty tag: its value is ignored and its type picks the parser, which lets one
    // lambda serve durations with different upper bounds.
    return take(env::or_parse<decltype(kind)>(key, def), K::IntOrDefault, out, failed);
  };
  auto u64 = [&](std::string_view key, std::string_view def, std::uint64_t& out, auto kind) {
    return take(env::or_parse<decltype(kind)>(key, def), K::IntOrDefault, out, failed);
  };
  // These two are read into optionals, not into the configuration, because their defaults are
  // computed and "absent" has to stay distinct from any number until the chain is done.
  std::optional<std::uint64_t> worker_count;
  std::optional<std::uint64_t> max_draining;
  // `&&` evaluates left to right and stops at the first false, which gives both the reading order
  // and the single reported error. A new setting belongs at the place of its field, and after
  // every setting its own read depends on.
  const bool ok =
      take(env::must<env::NonEmptySecret>("TRELVON_DATABASE_URL"), K::Must, c.database_url,
           failed) &&
      take(env::or_parse<env::PositiveU32>("TRELVON_DATABASE_MAX_CONNECTIONS", "25"),
           K::IntOrDefault, c.database_max_connections, failed) &&
      take(env::or_parse<env::SocketAddrKind>("TRELVON_WORKER_GRPC_ADDR", "127.0.0.1:24118"),
           K::SocketAddrOrDefault, c.worker_grpc_addr, failed) &&
      take(env::maybe<env::PositiveU64>("TRELVON_WORKER_COUNT"), K::Int, worker_count, failed) &&
      u64("TRELVON_CONCURRENT_PER_WORKER", "10", c.concurrent_per_worker, env::PositiveU64{}) &&
      take(env::or_parse<parse::CommaSeparated>("TRELVON_USER_MODULE", ""), K::ListOrDefault,
           c.user_modules, failed) &&
      take(env::maybe<env::PositiveU64>("TRELVON_MAX_ACTION_LIFECYCLE"), K::Int,
           c.max_action_lifecycle, failed) &&
      u64("TRELVON_MAX_CONCURRENT_INSTANCES", "500", c.max_concurrent_instances,
          env::PositiveU64{}) &&
      ms("TRELVON_LOCK_TTL_MS", "15000", c.lock_ttl, bounds::Lifetime{}) &&
      [&] {
        // The margin, read after it, as it will be read (its default when it cannot be).
        const auto margin =
            env::or_parse<bounds::Lifetime>("TRELVON_PINNING_FENCING_MARGIN_MS", "1000")
                .value_or(std::chrono::milliseconds(default_fencing_margin_ms));
        // The limit only shapes the refusal of a value over a day. With a lifetime of 15000 and a
        // margin of 1000 that refusal names 13999, whereas a heartbeat of 14500 is accepted here
        // and left to `lock_settings_error`. The margin is read in advance for this text alone;
        // its own errors are reported by the next term.
        return take(env::or_parse_with(
                        "TRELVON_LOCK_HEARTBEAT_MS", "5000",
                        lifetime_telling(largest_pin_heartbeat(ms_of(c.lock_ttl), ms_of(margin)),
                                         fmt::format("TRELVON_LOCK_TTL_MS less "
                                                     "TRELVON_PINNING_FENCING_MARGIN_MS ({} ms)",
                                                     ms_of(c.lock_ttl) - ms_of(margin)))),
                    K::IntOrDefault, c.lock_heartbeat, failed);
      }() &&
      take(env::or_parse_with(
               "TRELVON_PINNING_FENCING_MARGIN_MS", "1000",
               lifetime_telling(
                   largest_fencing_margin(ms_of(c.lock_ttl), ms_of(c.lock_heartbeat)),
                   fmt::format("TRELVON_LOCK_TTL_MS less TRELVON_LOCK_HEARTBEAT_MS ({} ms)",
                               ms_of(c.lock_ttl) - ms_of(c.lock_heartbeat)))),
           K::IntOrDefault, c.pinning_fencing_margin, failed) &&
      take(env::or_parse<bounds::WorkloadPoll>("TRELVON_WORKLOAD_POLL_INTERVAL_NS", "1000000"),
           K::IntOrDefault, c.workload_poll_interval, failed) &&
      u64("TRELVON_SNAPSHOT_BATCH_MAX", "256", c.snapshot_batch_max, env::PositiveU64{}) &&
      ms("TRELVON_SNAPSHOT_BATCH_DELAY_MS", "5", c.snapshot_batch_delay, bounds::BatchDelay{}) &&
      u64("TRELVON_ACTION_EFFECT_RECONCILER_REQUEST_BATCH_MAX", "256",
          c.action_effect_reconciler_request_batch_max, env::PositiveU64{}) &&
      ms("TRELVON_ACTION_EFFECT_RECONCILER_REQUEST_BATCH_DELAY_MS", "5",
         c.action_effect_reconciler_request_batch_delay, bounds::BatchDelay{}) &&
      u64("TRELVON_WORKFLOW_COMPLETION_BATCH_MAX", "256", c.workflow_completion_batch_max,
          env::PositiveU64{}) &&
      ms("TRELVON_WORKFLOW_COMPLETION_BATCH_DELAY_MS", "5", c.workflow_completion_batch_delay,
         bounds::BatchDelay{}) &&
      u64("TRELVON_ACTION_EFFECT_RECONCILER_LOCK_BATCH_MAX", "256",
          c.action_effect_reconciler_lock_batch_max, env::PositiveU64{}) &&
      ms("TRELVON_ACTION_EFFECT_RECONCILER_LOCK_BATCH_DELAY_MS", "5",
         c.action_effect_reconciler_lock_batch_delay, bounds::BatchDelay{}) &&
      ms("TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS", "15000",
         c.action_effect_reconciler_lock_ttl, bounds::Lifetime{}) &&
      take(env::or_parse_with(
               "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS", "5000",
               lifetime_telling(
                   largest_request_heartbeat(ms_of(c.action_effect_reconciler_lock_ttl)),
                   fmt::format("TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS ({} ms)",
                               ms_of(c.action_effect_reconciler_lock_ttl)))),
           K::IntOrDefault, c.action_effect_reconciler_lock_heartbeat, failed) &&
      ms("TRELVON_SLEEP_POLL_INTERVAL_MS", "250", c.sleep_poll_interval, bounds::DueTimePoll{}) &&
      ms("TRELVON_SLEEP_PARK_THRESHOLD_MS", "2000", c.sleep_park_threshold, bounds::Lifetime{}) &&
      ms("TRELVON_SCHEDULER_POLL_INTERVAL_MS", "1000", c.scheduler_poll_interval,
         bounds::DueTimePoll{}) &&
      u64("TRELVON_SCHEDULER_BATCH_MAX", "64", c.scheduler_batch_max, env::PositiveU64{}) &&
      [&] {
        // The HTTP settings fail with their own error type, which `take` doesn't accept, so this
        // term records the failure itself. It must set `failed` before it returns false.
        auto http = http_config::HttpConfig::from_env();
        if (!http) {
          failed = FromEnvError{K::Http, std::move(http.error())};
          return false;
        }
        c.http = std::move(*http);
        return true;
      }() &&
      [&] {
        // The database URL is the fallback for the observability URLs, so it must already be in
        // `c`; it is the first term of the chain.
        auto observability =
            observability_bringup::ObservabilityConfig::from_env_urls_with_default(c.database_url);
        if (!observability) {
          failed = FromEnvError{K::Observability, std::move(observability.error())};
          return false;
        }
        c.observability.emplace(std::move(*observability));
        return true;
      }() &&
      ms("TRELVON_VM_RETENTION_MS", "60000", c.vm_retention, bounds::Lifetime{}) &&
      ms("TRELVON_VM_SWEEP_INTERVAL_MS", "10000", c.vm_sweep_interval, bounds::Sweep{}) &&
      ms("TRELVON_EXECUTABLE_RETENTION_MS", "300000", c.executable_retention, bounds::Lifetime{}) &&
      ms("TRELVON_EXECUTABLE_SWEEP_INTERVAL_MS", "60000", c.executable_sweep_interval,
         bounds::Sweep{}) &&
      ms("TRELVON_WORKER_ATTACH_TIMEOUT_MS", "120000", c.worker_attach_timeout,
         bounds::Lifetime{}) &&
      take(env::maybe<env::PositiveU64>("TRELVON_MAX_DRAINING_WORKERS"), K::Int, max_draining,
           failed) &&
      take(vm_limits_from_env(), K::IntOrDefault, c.vm_limits, failed);
  // Every term that gives false has filled `failed` first, so it holds a value here. A new term
  // must do the same.
  if (!ok) return tl::unexpected(std::move(*failed));
  // The processors are counted only when the variable is absent; an explicit count is taken as it
  // is, even above the number of processors.
  c.worker_count = worker_count ? *worker_count : available_parallelism();
  // This has to follow the line above, as it falls back to the resolved count. With 8 processors
  // and neither variable set both become 8; with `TRELVON_WORKER_COUNT=3` alone both become 3.
  c.max_draining_workers = max_draining ? *max_draining : c.worker_count;
  return c;
}

// The request locks are checked before the pins and the first problem is returned, so a
// configuration wrong in both ways shows the second one only after the first is corrected.
std::optional<std::string> lock_settings_error(const WorkerConfig& config) {
  // The request locks: a renewal every heartbeat comes before the lock lapses.
  const std::int64_t request_ttl = ms_of(config.action_effect_reconciler_lock_ttl);
  const std::int64_t request_heartbeat = ms_of(config.action_effect_reconciler_lock_heartbeat);
  // Equal values fail too: with both at 5000 the renewal would come just as the lock lapses, and
  // the message names 4999.
  if (request_heartbeat >= request_ttl) {
    if (auto largest = largest_request_heartbeat(request_ttl)) {
      return fmt::format(
          "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS is {} ms, not shorter than "
          "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS ({} ms): the largest it takes is {} ms",
          request_heartbeat, request_ttl, *largest);
    }
    // Reached when the lifetime is too short for any heartbeat, which means 1 ms. The advice turns
    // to the lifetime: with a heartbeat of 5000 the smallest that works is 5001, provided that it
    // still fits in a day.
    if (request_heartbeat + 1 <= static_cast<std::int64_t>(env::day_ms)) {
      return fmt::format(
          "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS is {} ms, not longer than "
          "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS ({} ms): the smallest it takes is "
          "{} ms",
          request_ttl, request_heartbeat, request_heartbeat + 1);
    }
    // With a heartbeat of a full day the lifetime would need one millisecond more than it may
    // take, so no single value can be suggested and the message states the rule.
    return fmt::format(
        "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS ({} ms) must be shorter than "
        "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS ({} ms), which takes at most {} ms",
        request_heartbeat, request_ttl, env::day_ms);
  }
  // The pins: a pin is fenced once its lifetime less the margin has passed since its last
  // refresh, so a refresh every heartbeat keeps it only while the heartbeat and the margin
  // together are shorter than the lifetime. The setting named is one that can be set alone to
  // make them so, with the largest it takes beside the other two as they are: the heartbeat when
  // it is not even shorter than the lifetime, else the one of the two set away from its default
  // (the margin first), else either, else the lifetime (its smallest).
  const std::int64_t ttl = ms_of(config.lock_ttl);
  const std::int64_t heartbeat = ms_of(config.lock_heartbeat);
  const std::int64_t margin = ms_of(config.pinning_fencing_margin);
  // The defaults pass: 5000 + 1000 is below 15000. Values read by `from_env` are at most a day
  // each, so the sum is far from overflowing.
  if (heartbeat + margin < ttl) return std::nullopt;
  // Each limit holds the other setting fixed, and is empty when that other setting alone leaves no
  // room under the lifetime.
  const auto heartbeat_largest = largest_pin_heartbeat(ttl, margin);
  const auto margin_largest = largest_fencing_margin(ttl, heartbeat);
  // This lambda and the next dereference their limit without looking, so each call below tests
  // that limit first.
  const auto name_heartbeat = [&] {
    return fmt::format(
        "TRELVON_LOCK_HEARTBEAT_MS is {} ms, not shorter than TRELVON_LOCK_TTL_MS less "
        "TRELVON_PINNING_FENCING_MARGIN_MS ({} ms): the largest it takes is {} ms",
        heartbeat, ttl - margin, *heartbeat_largest);
  };
  const auto name_margin = [&] {
    return fmt::format(
        "TRELVON_PINNING_FENCING_MARGIN_MS is {} ms, not shorter than TRELVON_LOCK_TTL_MS less "
        "TRELVON_LOCK_HEARTBEAT_MS ({} ms): the largest it takes is {} ms",
        margin, ttl - heartbeat, *margin_largest);
  };
  // A lifetime of 3000 with a heartbeat of 5000 and a margin of 1000 names the heartbeat, largest
  // 1999. No margin could help here, so blaming it would mislead.
  if (heartbeat >= ttl && heartbeat_largest) return name_heartbeat();
  // A lifetime of 15000, a heartbeat of 5000 and a margin of 12000 end here, with 9999 as the
  // largest margin.
  if (margin != default_fencing_margin_ms && margin_largest) return name_margin();
  // A heartbeat of 14500 under a lifetime of 15000 and the default margin ends here, with 13999 as
  // the largest. The margin would work at 499, but it is at its default and so was passed over.
  if (heartbeat != default_lock_heartbeat_ms && heartbeat_largest) return name_heartbeat();
  // With both at their defaults the lifetime is what was changed. A lifetime of 6000 equals 5000 +
  // 1000, and a margin of 999 is enough to make them fit.
  if (margin_largest) return name_margin();
  // The margin has no working value at this point: a lifetime of 5001 less the default heartbeat
  // of 5000 leaves none, while a heartbeat of 4000 fits beside the default margin.
  if (heartbeat_largest) return name_heartbeat();
  // Neither setting can be corrected alone, so the lifetime is named: at 1000, with a heartbeat of
  // 5000 and a margin of 1000, the smallest it takes is 6001. When even that sum passes a day, the
  // last message gives only the rule.
  if (heartbeat + margin + 1 <= static_cast<std::int64_t>(env::day_ms)) {
    return fmt::format(
        "TRELVON_LOCK_TTL_MS is {} ms, not longer than TRELVON_LOCK_HEARTBEAT_MS ({} ms) and "
        "TRELVON_PINNING_FENCING_MARGIN_MS ({} ms) together: the smallest it takes is {} ms",
        ttl, heartbeat, margin, heartbeat + margin + 1);
  }
  return fmt::format(
      "TRELVON_LOCK_HEARTBEAT_MS ({} ms) and TRELVON_PINNING_FENCING_MARGIN_MS ({} ms) together "
      "must be shorter than TRELVON_LOCK_TTL_MS ({} ms), which takes at most {} ms",
      heartbeat, margin, ttl, env::day_ms);
}

tl::expected<vm_runtime_core::RunLimits, env::Error> vm_limits_from_env() {
  // The defaults come from `RunLimits` itself: each field's initial value is turned into the
  // default text of its own variable, so no number is repeated here.
  vm_runtime_core::RunLimits limits;
  using vm_runtime_core::Bound;
  // The table's order is the reading order, and so decides which of several bad variables is
  // reported. The pointers lead into `limits`, so a successful read overwrites the default in
  // place.
  const std::pair<Bound, std::uint64_t*> fields[] = {
      {Bound::StringBytes, &limits.max_string_bytes},
      {Bound::CollectionEntries, &limits.max_collection_entries},
      {Bound::StateBytes, &limits.max_state_bytes},
      {Bound::Steps, &limits.max_steps_between_effects},
      {Bound::CopiedBytes, &limits.max_copied_bytes_between_effects},
  };
  for (const auto& [bound, field] : fields) {
    auto read = env::or_parse<env::PositiveU64>(vm_runtime_core::setting_name(bound),
                                                std::to_string(*field));
    // The plain reader's error is returned so that callers can wrap it their own way; `from_env`
    // files it under `IntOrDefault`.
    if (!read) return tl::unexpected(std::move(read.error()));
    *field = *read;
  }
  return limits;
}

std::string vm_limits_debug(const vm_runtime_core::RunLimits& limits) {
  // Doubled braces are how fmt prints a single literal brace.
  return fmt::format(
      "RunLimits {{ max_string_bytes: {}, max_collection_entries: {}, max_state_bytes: {}, "
      "max_steps_between_effects: {}, max_copied_bytes_between_effects: {} }}",
      limits.max_string_bytes, limits.max_collection_entries, limits.max_state_bytes,
      limits.max_steps_between_effects, limits.max_copied_bytes_between_effects);
}

std::string duration_debug(Duration d) {
  // A negative duration is shown as zero; cast directly to unsigned it would print as an enormous
  // number.
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  struct Unit {
    std::uint64_t size;
    std::string_view suffix;
  };
  // Units run from largest to smallest, so the first one that fits gives the shortest whole part:
  // 250000000 ns is below a second and becomes "250ms".
  constexpr Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& u : units) {
    // The nanosecond unit is exempt from the size test, so a zero duration isn't skipped by every
    // unit and prints "0ns".
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    std::uint64_t rest = ns % u.size;
    if (rest != 0) {
      // The remainder is padded to as many digits as the unit has zeros, nine for seconds. For
      // 1050000000 ns the rest 50000000 becomes "050000000", and trimming the trailing zeros gives
      // "1.05s"; without padding it would read "1.5s".
      std::string frac = fmt::format("{:0{}}", rest, std::to_string(u.size).size() - 1);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + std::string(u.suffix);
  }
  return "0ns";
}

std::string list_debug(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // `{:?}` quotes and escapes each item, so one text holding a comma stays distinct from two
    // items.
    out += fmt::format("{:?}", items[i]);
  }
  return out + "]";
}

std::string WorkerConfig::debug() const {
  // Keeps an unset limit visibly different from any number: "None" against "Some(5)".
  const std::string lifecycle =
      max_action_lifecycle ? fmt::format("Some({})", *max_action_lifecycle) : "None";
  const auto d = duration_debug;
  // Placeholders and arguments are matched by position only, so a new field must go in at the same
  // place in both lists; two swapped durations would still compile and print under each other's
  // names. The database URL is printed through a static function that never receives the value,
  // and the observability settings appear as a fixed text, so neither puts its contents in the
  // log.
  return fmt::format(
      "WorkerConfig {{ database_url: {}, database_max_connections: {}, worker_grpc_addr: {}, "
      "worker_count: {}, concurrent_per_worker: {}, user_modules: {}, max_action_lifecycle: {}, "
      "max_concurrent_instances: {}, lock_ttl: {}, lock_heartbeat: {}, "
      "pinning_fencing_margin: {}, workload_poll_interval: {}, snapshot_batch_max: {}, "
      "snapshot_batch_delay: {}, action_effect_reconciler_request_batch_max: {}, "
      "action_effect_reconciler_request_batch_delay: {}, workflow_completion_batch_max: {}, "
      "workflow_completion_batch_delay: {}, action_effect_reconciler_lock_batch_max: {}, "
      "action_effect_reconciler_lock_batch_delay: {}, action_effect_reconciler_lock_ttl: {}, "
      "action_effect_reconciler_lock_heartbeat: {}, sleep_poll_interval: {}, "
      "sleep_park_threshold: {}, scheduler_poll_interval: {}, scheduler_batch_max: {}, http: {}, "
      "observability: {}, "
      "vm_retention: {}, "
      "vm_sweep_interval: {}, executable_retention: {}, executable_sweep_interval: {}, "
      "worker_attach_timeout: {}, max_draining_workers: {}, vm_limits: {} }}",
      secret_string::SecretString::debug(), database_max_connections, worker_grpc_addr.to_string(),
      worker_count, concurrent_per_worker, list_debug(user_modules), lifecycle,
      max_concurrent_instances, d(lock_ttl), d(lock_heartbeat), d(pinning_fencing_margin),
      d(workload_poll_interval), snapshot_batch_max, d(snapshot_batch_delay),
      action_effect_reconciler_request_batch_max, d(action_effect_reconciler_request_batch_delay),
      workflow_completion_batch_max, d(workflow_completion_batch_delay),
      action_effect_reconciler_lock_batch_max, d(action_effect_reconciler_lock_batch_delay),
      d(action_effect_reconciler_lock_ttl), d(action_effect_reconciler_lock_heartbeat),
      d(sleep_poll_interval), d(sleep_park_threshold), d(scheduler_poll_interval),
      scheduler_batch_max, http.debug(), observability ? "ObservabilityConfig { .. }" : "None",
      d(vm_retention), d(vm_sweep_interval), d(executable_retention), d(executable_sweep_interval),
      d(worker_attach_timeout), max_draining_workers, vm_limits_debug(vm_limits));
}

}  // namespace trelvon::config
