/*
 * Reads the pipeline's settings one variable at a time and turns each failure into a
 * `FromEnvError`. Every read returns at its first error, so the order of the reads decides which
 * bad variable is reported. The buffer count must be read before the flusher count, whose upper
 * bound depends on it. The four ring values then pass through `lossy_batcher::validate`, since the
 * config holds only a validated policy.
 */
#include <trelvon/observability_events_bringup/config.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace trelvon::observability_events_bringup {

std::string FromEnvError::message() const {
  const char* prefix = kind_ == Kind::int_or_default    ? "int or default"
                       : kind_ == Kind::bool_or_default ? "bool or default"
                                                        : "lossy batcher policy";
  // Both alternatives of `source_` offer `message()`, so one generic visitor serves them; `kind_`
  // picks just the prefix.
  return fmt::format("{}: {}", prefix,
                     std::visit([](const auto& e) { return e.message(); }, source_));
}

// The wrapped error's own message comes first, followed by its deeper causes if it is an
// `env::Error`; a `ValidateError` gives a single entry.
std::vector<std::string> FromEnvError::causes() const {
  if (const auto* e = std::get_if<env::Error>(&source_)) {
    std::vector<std::string> out{e->message()};
    for (auto& c : e->causes()) out.push_back(std::move(c));
    return out;
  }
  return {std::get<lossy_batcher::ValidateError>(source_).message()};
}

std::string FromEnvError::debug() const {
  const char* name = kind_ == Kind::int_or_default    ? "IntOrDefault"
                     : kind_ == Kind::bool_or_default ? "BoolOrDefault"
                                                      : "LossyBatcherPolicy";
  return fmt::format("{}({})", name, std::visit([](const auto& e) { return e.debug(); }, source_));
}

tl::expected<ObservabilityEventsConfig, FromEnvError> ObservabilityEventsConfig::from_env() {
  using K = FromEnvError::Kind;
  auto number = [](std::string_view key, std::string_view def) {
    return env::or_parse<env::PositiveU64>(key, def);
  };
  // A sink's delay and a sweep interval at most an hour, a retention at most a year.
  auto duration = [](std::string_view key, std::string_view def) {
    return env::or_parse<env::DurationMsAtMost<env::hour_ms>>(key, def);
  };
  auto retention_ms = [](std::string_view key, std::string_view def) {
    return env::or_parse<env::DurationMsAtMost<env::year_ms>>(key, def);
  };
  // The ring's counts, read within what it takes: at least two buffers (one fills while the
  // others stand by), at most `buffers_limit`; at most one flusher fewer than buffers, and at
  // most `flushers_limit`.
  auto buffers = env::or_parse_with(
      "TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS", "3", [](std::string_view text) {
        return env::parse_count_within(text, 2, lossy_batcher::buffers_limit);
      });
  if (!buffers) return tl::unexpected(FromEnvError(K::int_or_default, buffers.error()));
  auto max_batch = number("TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_BATCH", "256");
  if (!max_batch) return tl::unexpected(FromEnvError(K::int_or_default, max_batch.error()));
  auto max_delay = duration("TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_DELAY_MS", "1000");
  if (!max_delay) return tl::unexpected(FromEnvError(K::int_or_default, max_delay.error()));
  // The bound is the smaller of `flushers_limit` and buffers minus one: 3 buffers allow 2
  // flushers, while 1000 buffers allow 64, the limit. The subtraction cannot wrap because
  // `buffers` was already held to at least 2.
  auto flushers = env::or_parse_with(
      "TRELVON_OBSERVABILITY_EVENTS_SINK_FLUSHERS", "1", [&buffers](std::string_view text) {
        return env::parse_count_at_most(
            text, std::min<std::uint64_t>(lossy_batcher::flushers_limit, *buffers - 1));
      });
  if (!flushers) return tl::unexpected(FromEnvError(K::int_or_default, flushers.error()));
  // The default is 7 days: 7 * 86,400,000 ms. It needs the year-long bound, as the one-hour bound
  // of `duration` would refuse it.
  auto retention = retention_ms("TRELVON_OBSERVABILITY_EVENTS_RETENTION_MS", "604800000");
  if (!retention) return tl::unexpected(FromEnvError(K::int_or_default, retention.error()));
  auto interval = duration("TRELVON_OBSERVABILITY_EVENTS_RETENTION_SWEEP_INTERVAL_MS", "600000");
  if (!interval) return tl::unexpected(FromEnvError(K::int_or_default, interval.error()));
  auto record =
      env::or_parse<env::Bool>("TRELVON_OBSERVABILITY_EVENTS_RECORD_SNAPSHOT_PERSISTED", "false");
  if (!record) return tl::unexpected(FromEnvError(K::bool_or_default, record.error()));
  // A refusal here carries the `lossy_batcher_policy` kind, which tells a bad combination from an
  // unreadable variable.
  auto policy = lossy_batcher::validate(lossy_batcher::Policy{
      static_cast<std::size_t>(*buffers), static_cast<std::size_t>(*max_batch), *max_delay,
      static_cast<std::size_t>(*flushers)});
  if (!policy) return tl::unexpected(FromEnvError(policy.error()));
  return ObservabilityEventsConfig{*policy, *retention, *interval, VmDriverHooksPolicy{*record}};
}

}  // namespace trelvon::observability_events_bringup
