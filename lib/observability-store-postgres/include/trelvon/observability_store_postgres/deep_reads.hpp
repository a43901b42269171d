// The share of the read pool that deep pages may take.
//
//   DeepReads gate{{.permits = 2, .wait = 30s}};
//   auto permit = gate.admit(limit);          // waits while `permits` deep reads run
//   if (!permit) return fail(permit.error());  // pool_timed_out: none freed within `wait`
//   ... read and answer the page; the permit goes with the answer ...
//
// A read of more than `deep_page_items` items ("deep": up to 1,000 events with their
// payloads) holds a read connection, a thread and some megabytes for far longer than the
// instance page or a short event page. So that many deep readers at once cannot take every
// read connection and make the other routes queue behind them, at most `permits` deep reads
// run at once (the node uses half of the read pool, at least one); the others wait for a
// permit, at most `wait` (the pool's own acquire time-out), and then fail as a connection wait
// would. A shallow read (at most `deep_page_items` items) never waits here.
//
// When the last deep read of a burst ends, the memory the readers freed is handed back to the
// system (`process_heap::release_free`) instead of staying with the threads that held it.
//
// Thread-safe; a permit may be released on any thread. Copies of a `Store` share one gate.
#pragma once

#include <trelvon/postgres_pool/error.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace trelvon::observability_store_postgres {

inline constexpr std::uint64_t deep_page_items = 100;

class DeepReads {
 public:
  struct Options {
    std::size_t permits = 1;
    std::chrono::milliseconds wait{30'000};
  };

  // One admitted read; empty for a shallow one. Releases at destruction.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    [[nodiscard]] bool held() const { return gate_ != nullptr; }

   private:
    friend class DeepReads;
    explicit Permit(std::shared_ptr<DeepReads> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<DeepReads> gate_;
  };

  explicit DeepReads(Options options) : options_(options) {}

  // `self` is the shared gate (permits keep it alive).
  [[nodiscard]] static tl::expected<Permit, postgres_pool::Error> admit(
      const std::shared_ptr<DeepReads>& self, std::uint64_t items);

  // Deep reads running now; deep reads waiting now.
  [[nodiscard]] std::size_t running() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  void release();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace trelvon::observability_store_postgres
