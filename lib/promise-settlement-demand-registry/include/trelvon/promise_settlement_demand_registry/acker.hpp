// The acker loop: deletes the rows of acknowledged settlements, in batches of what is queued.
//
//   auto [ack_tx, ack_rx] = task_kit::unbounded_queue<CompletionKey>();
//   acker::run(ack_rx, [&](std::span<const CompletionKey> keys) { return backend.ack(keys); },
//              stop, std::chrono::seconds(5));
//
// The loop waits for at least one key, takes up to `max_batch` (1024) already queued, and runs
// the delete. Deletes start at least `pace` (5ms) apart: under load each takes what queued up
// meanwhile, and the first key after a pause is deleted at once. A failure is logged at ERROR
// "acking settlements failed; retrying" (fields `error` and `backoff`) and retried with the same
// keys after 25ms, 50ms, ... up to 1s per attempt, without limit while the node runs. It returns
// when the queue is closed (every registry handle and acknowledgement gone) and drained. Once
// `stop` is cancelled, a failing batch is retried for at most `grace`; then the loop gives up, logs
// WARN "acker stopping with settlements left unacknowledged" (field `keys`), and returns: those
// rows stay until their instance is settled again or deleted. It never fails. Runs on the calling
// thread; catches nothing the delete throws (the delete must not throw).
#pragma once

#include <trelvon/log/log.hpp>
#include <trelvon/nonzero_duration/nonzero_duration.hpp>
#include <trelvon/task_kit/backoff.hpp>
#include <trelvon/task_kit/interval.hpp>
#include <trelvon/task_kit/queue.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace trelvon::promise_settlement_demand_registry::acker {

inline constexpr std::size_t max_batch = 1024;
inline constexpr task_kit::Duration pace = std::chrono::milliseconds(5);

// "25ms", "1s": the standard debug form of a back-off.
inline std::string duration_debug(task_kit::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return nonzero_duration::duration_debug(static_cast<std::uint64_t>(ns / 1'000'000'000),
                                          static_cast<std::uint32_t>(ns % 1'000'000'000));
}
namespace detail {
inline const log::Logger logger{"trelvon_promise_settlement_demand_registry::acker"};
}  // namespace detail

// `BackendAcker`: callable with `std::span<const Key>` returning `tl::expected<void, E>`, where
// E has `debug()`.
template <typename Key, typename BackendAcker>
void run(task_kit::Receiver<Key>& keys, BackendAcker&& delete_keys,
         const task_kit::CancellationToken& stop, task_kit::Duration grace,
         const task_kit::Clock& clock = task_kit::system_clock()) {
  task_kit::RetryPause pause(stop, grace, clock);
  std::vector<Key> buffer;
  buffer.reserve(max_batch);
  task_kit::Pace starts(pace, clock);
  while (true) {
    buffer.clear();
    auto first = keys.recv();
    if (!first) return;
    // Once shutdown is requested the pause is skipped: what is queued goes at once.
    (void)starts.wait(stop);
    starts.started();
    buffer.push_back(std::move(*first));
    while (buffer.size() < max_batch) {
      auto more = keys.try_recv();
      if (!more) break;
      buffer.push_back(std::move(*more));
    }
    task_kit::Backoff backoff;
    while (true) {
      auto done = delete_keys(std::span<const Key>(buffer));
      if (done) break;
      detail::logger.error(
          "acking settlements failed; retrying",
          {{"error", done.error().debug()}, {"backoff", duration_debug(backoff.current())}});
      if (!pause.wait(backoff.current())) {
        std::size_t left = buffer.size();
        while (keys.try_recv()) ++left;
        detail::logger.warn("acker stopping with settlements left unacknowledged",
                            {{"keys", std::to_string(left)}});
        return;
      }
      backoff.advance();
    }
  }
}

}  // namespace trelvon::promise_settlement_demand_registry::acker
