/*
 * Builds the settings from environment variables and words the errors when that fails. `from_env`
 * reads one variable after another and returns at the first failure, wrapped in `FromEnvError`;
 * once all are read, the sink's four numbers go through `lossy_batcher::validate` together. The
 * error holds either an environment error or a policy error, and its text methods choose their
 * wording by which one it is.
 */
#include <trelvon/essential_metrics_config/config.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace trelvon::essential_metrics_config {
namespace {

// Cuts off any part of a millisecond, so 1500000 ns shows as 1.
std::int64_t ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string FromEnvError::message() const {
  return fmt::format("{}: {}",
                     kind() == Kind::int_or_default ? "int or default" : "lossy batcher policy",
                     std::visit([](const auto& e) { return e.message(); }, source_));
}

std::vector<std::string> FromEnvError::causes() const {
  if (const auto* e = std::get_if<env::Error>(&source_)) {
    // The environment error's own message comes first, then its causes, so the list runs from the
    // outside in.
    std::vector<std::string> out{e->message()};
    for (auto& c : e->causes()) out.push_back(std::move(c));
    return out;
  }
  // The variant has just two alternatives, so this `get` cannot throw once the branch above has
  // not matched.
  return {std::get<lossy_batcher::ValidateError>(source_).message()};
}

std::string FromEnvError::debug() const {
  return fmt::format("{}({})",
                     kind() == Kind::int_or_default ? "IntOrDefault" : "LossyBatcherPolicy",
                     std::visit([](const auto& e) { return e.debug(); }, source_));
}

std::string EssentialMetricsConfig::debug() const {
  const auto& p = lossy_batcher_policy.policy();
  // The doubled braces print as single ones.
  return fmt::format(
      "EssentialMetricsConfig {{ sample_interval: {}ms, lossy_batcher_policy: "
      "LossyBatcherPolicy {{ buffers: {}, max_batch: {}, max_delay: {}ms, flushers: {} }}, "
      "retention: {}ms, retention_sweep_interval: {}ms }}",
      ms(sample_interval), p.buffers, p.max_batch, ms(p.max_delay), p.flushers, ms(retention),
      ms(retention_sweep_interval));
}

tl::expected<EssentialMetricsConfig, FromEnvError> EssentialMetricsConfig::from_env() {
  auto number = [](std::string_view key, std::string_view def) {
    return env::or_parse<env::PositiveU64>(key, def);
  };
  // A sink's delay and a sweep interval at most an hour, a retention at most a year.
  auto duration = [](std::string_view key, std::string_view def) {
    // The bound also holds for the default text, which goes through the same parser when the
    // variable is absent.
    return env::or_parse<env::DurationMsAtMost<env::hour_ms>>(key, def);
  };
  auto retention_ms = [](std::string_view key, std::string_view def) {
    return env::or_parse<env::DurationMsAtMost<env::year_ms>>(key, def);
  };
  auto interval = duration("TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS", "10000");
  if (!interval) return tl::unexpected(FromEnvError(interval.error()));
  // The ring's counts, read within what it takes: at least two buffers (one fills while the
  // others stand by), at most `buffers_limit`; at most one flusher fewer than buffers, and at
  // most `flushers_limit`.
  auto buffers =
      env::or_parse_with("TRELVON_ESSENTIAL_METRICS_SINK_BUFFERS", "3", [](std::string_view text) {
        // A value of 1 is refused here, so `*buffers` is at least 2 for the flusher bound below.
        return env::parse_count_within(text, 2, lossy_batcher::buffers_limit);
      });
  if (!buffers) return tl::unexpected(FromEnvError(buffers.error()));
  auto max_batch = number("TRELVON_ESSENTIAL_METRICS_SINK_MAX_BATCH", "64");
  if (!max_batch) return tl::unexpected(FromEnvError(max_batch.error()));
  auto max_delay = duration("TRELVON_ESSENTIAL_METRICS_SINK_MAX_DELAY_MS", "5000");
  if (!max_delay) return tl::unexpected(FromEnvError(max_delay.error()));
  // Must come after the check of `buffers`, which the parser reads by reference. With 3 buffers at
  // most 2 flushers are taken, or fewer if `flushers_limit` is lower. As there are at least 2
  // buffers, the subtraction gives at least 1 and cannot wrap.
  auto flushers = env::or_parse_with(
      "TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS", "1", [&buffers](std::string_view text) {
        return env::parse_count_at_most(
            text, std::min<std::uint64_t>(lossy_batcher::flushers_limit, *buffers - 1));
      });
  if (!flushers) return tl::unexpected(FromEnvError(flushers.error()));
  // The default is 7 * 86400000 ms, which is seven days.
  auto retention = retention_ms("TRELVON_ESSENTIAL_METRICS_RETENTION_MS", "604800000");
  if (!retention) return tl::unexpected(FromEnvError(retention.error()));
  auto sweep = duration("TRELVON_ESSENTIAL_METRICS_RETENTION_SWEEP_INTERVAL_MS", "600000");
  if (!sweep) return tl::unexpected(FromEnvError(sweep.error()));
  // Checks the four values as a set; a refusal here is reported as the policy kind of error, not
  // as one variable's.
  auto policy = lossy_batcher::validate(lossy_batcher::Policy{
      static_cast<std::size_t>(*buffers), static_cast<std::size_t>(*max_batch), *max_delay,
      static_cast<std::size_t>(*flushers)});
  if (!policy) return tl::unexpected(FromEnvError(policy.error()));
  return EssentialMetricsConfig{*interval, *policy, *retention, *sweep};
}

}  // namespace trelvon::essential_metrics_config
