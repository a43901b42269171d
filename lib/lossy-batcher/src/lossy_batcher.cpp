/*
 * Registers a batcher's counters and renders `RunError` as text, a readable sentence in `message`
 * and a variant-like form in `debug`.
 */
#include <trelvon/lossy_batcher/lossy_batcher.hpp>

namespace trelvon::lossy_batcher {

// The initialisers are positional, so their order must match the fields of `Counters`. The drop
// counters share one metric and differ only in the `reason` label.
Counters Counters::register_for(const std::string& batcher) {
  return Counters{
      metrics::counter(dropped_metric, {{"batcher", batcher}, {"reason", "full"}}),
      metrics::counter(dropped_metric, {{"batcher", batcher}, {"reason", "closed"}}),
      metrics::counter(dropped_metric, {{"batcher", batcher}, {"reason", "flush_failed"}}),
      metrics::counter(flushed_metric, {{"batcher", batcher}}),
  };
}

std::string RunError::message() const {
  switch (kind_) {
    case Kind::flusher_panicked:
      return "flusher panicked: " + what_;
    case Kind::spawn_failed:
      return "spawning a flusher: " + what_;
  }
  // Reached only when `kind_` holds none of the enumerators.
  return "lossy batcher failed";
}

std::string RunError::debug() const {
  switch (kind_) {
    case Kind::flusher_panicked:
      return "FlusherPanicked(\"" + what_ + "\")";
    case Kind::spawn_failed:
      return "SpawnFailed(\"" + what_ + "\")";
  }
  return "RunError";
}

}  // namespace trelvon::lossy_batcher
