// The share of the read pool, and the threads, that deep pages may take.
//
//   DeepReads gate{{.threads = 2, .wait = 30s}};
//   auto answer = gate.run(limit, [&] { return read_and_encode(limit); });
//   if (!answer) return fail(answer.error());   // pool_timed_out: no thread freed within `wait`
//
// A read of more than `deep_page_items` items ("deep": up to 1,000 events with their
// payloads) holds a read connection and some megabytes far longer than the instance page or a
// short event page. So that many deep readers at once cannot take every read connection and
// make the other routes queue behind them, deep reads run one at a time on each of `threads`
// threads of the gate (the node gives it half of the read pool, at least one); the others wait
// their turn in arrival order, at most `wait` (the pool's own acquire time-out), and then fail
// as a connection wait would. A shallow read (at most `deep_page_items` items) runs at once on
// the caller's thread.
//
// Memory: what a deep read allocates comes from the heaps of the gate's few threads, not from
// those of every request thread that ever read a deep page, and when the last queued deep read
// is done the gate hands what was freed back to the system (`process_heap::release_free`).
//
// Abandoned: `run` may be given the token of the request it reads for (cancelled when the
// client's connection is closed). A deep read whose token is cancelled before its turn never
// runs and its caller returns at once with pool_closed; one already running finishes (the
// statement's own bounds end it), and its caller gets its answer.
//
// Threads: started with the first deep read, ended (and joined) when the gate is destroyed,
// after the reads under way; a read still waiting then fails with pool_timed_out. `run` may be
// called from any thread but not from inside a deep read.
#pragma once

#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/unique_function.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace trelvon::observability_store_postgres {

inline constexpr std::uint64_t deep_page_items = 100;

class DeepReads {
 public:
  struct Options {
    std::size_t threads = 1;
    std::chrono::milliseconds wait{30'000};
  };

  explicit DeepReads(Options options);
  ~DeepReads();
  DeepReads(const DeepReads&) = delete;
  DeepReads& operator=(const DeepReads&) = delete;

  // `read` on the caller's thread when `items` is shallow, else on a thread of the gate; the
  // caller waits for it either way, or until `abandoned` is cancelled before the read started.
  template <typename F>
  [[nodiscard]] auto run(std::uint64_t items, F read,
                         const std::optional<task_kit::CancellationToken>& abandoned = std::nullopt)
      -> tl::expected<std::invoke_result_t<F&>, postgres_pool::Error> {
    using R = std::invoke_result_t<F&>;
    if (items <= deep_page_items) return read();
    std::optional<R> out;
    std::exception_ptr failed;
    auto ran = run_deep(
        [&] {
          try {
            out.emplace(read());
          } catch (...) {
            failed = std::current_exception();
          }
        },
        abandoned);
    if (!ran) return tl::unexpected(ran.error());
    if (failed) std::rethrow_exception(failed);
    return std::move(*out);
  }

  // Deep reads running now; deep reads waiting for a thread now.
  [[nodiscard]] std::size_t running() const;
  [[nodiscard]] std::size_t waiting() const;

  struct State;

 private:
  // Runs `job` on a thread of the gate and returns when it has run, or when it did not start
  // within the wait or before `abandoned` was cancelled (it then never runs).
  [[nodiscard]] tl::expected<void, postgres_pool::Error> run_deep(
      task_kit::UniqueFunction job, const std::optional<task_kit::CancellationToken>& abandoned);

  std::shared_ptr<State> state_;
};

}  // namespace trelvon::observability_store_postgres
