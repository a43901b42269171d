// Reservations that match a started worker process to the connection it opens back to the node.
//
//   auto registry = std::make_shared<Registry<Channels>>();
//   auto reservation = Registry<Channels>::reserve(registry);   // id 4294967297 first
//   start_worker("--worker-id", reservation.id().to_u64());
//   auto channels = std::move(reservation).wait(deadline);      // the bridge registered them
//   ...                                                          // bridge side:
//   auto r = registry->register_payload(Id::from_wire(hello.worker_id()), std::move(channels));
//
// An id is good for exactly one successful registration. Slots are generational: a freed slot
// is reused with a version two higher, so stale ids of earlier workers never match again.
// Dropping a `Reservation` that was not registered frees its slot (a worker attaching later
// finds nothing).
//
// Threads: every operation may be called from any thread; the registry's mutex is held only for
// a few slot operations and the hand-over of the payload (which never waits). `wait` blocks the
// calling thread until the payload arrives, the deadline passes, or the registry is gone.
#pragma once

#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/time.hpp>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace trelvon::worker_reservation {

// A reservation id: (version, index). External form: version * 2^32 + index, in decimal.
struct Id {
  std::uint32_t version = 0;
  std::uint32_t index = 0;

  [[nodiscard]] std::uint64_t to_u64() const {
    return (std::uint64_t{version} << 32) | std::uint64_t{index};
  }
  // From the wire: low half the index, high half the version with its lowest bit forced to 1.
  [[nodiscard]] static Id from_wire(std::uint64_t v) {
    return Id{static_cast<std::uint32_t>(v >> 32) | 1u, static_cast<std::uint32_t>(v)};
  }
  [[nodiscard]] std::string to_string() const { return std::to_string(to_u64()); }
  friend bool operator==(const Id&, const Id&) = default;
};

// The reservation ended without a payload.
struct ReservationCancelledError {
  Id reservation_id;
  // "reservation {} was cancelled"
  std::string message() const {
    return fmt::format("reservation {} was cancelled", reservation_id.to_u64());
  }
  std::string debug() const {
    return fmt::format("ReservationCancelledError {{ reservation_id: {} }}",
                       reservation_id.to_u64());
  }
};

// Why `Reservation::wait` returned no payload.
struct WaitError {
  // Cancelled: the registry dropped the reservation's sender without a payload; TimedOut: the
  // deadline passed; Interrupted: the caller's token was cancelled.
  enum class Kind : std::uint8_t { Cancelled, TimedOut, Interrupted };
  Kind kind;
  Id reservation_id;
};

template <typename Payload>
class Registry;

template <typename Payload>
class Reservation {
 public:
  Reservation(Reservation&& other) noexcept
      : receiver_(std::move(other.receiver_)),
        registry_(std::move(other.registry_)),
        id_(other.id_) {}
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    if (registry_) registry_->reservation_drop_cleanup(id_.version, id_.index);
  }

  [[nodiscard]] Id id() const { return id_; }

  // Waits for the payload until the deadline; the reservation ends with the wait (its slot is
  // freed if nobody registered).
  [[nodiscard]] tl::expected<Payload, WaitError> wait(
      const task_kit::CancellationToken& token,
      task_kit::Deadline deadline = task_kit::Deadline::never()) && {
    Reservation self(std::move(*this));
    return self.wait_until(token, deadline);
  }

  // As `wait`, but the reservation stays with its owner: after `TimedOut` it may be waited on
  // again (a waiter that looks at the worker now and then); its slot is freed when it is
  // dropped.
  [[nodiscard]] tl::expected<Payload, WaitError> wait_until(
      const task_kit::CancellationToken& token, task_kit::Deadline deadline) & {
    auto got = receiver_.recv(token, deadline);
    if (got) return std::move(*got);
    switch (got.error().kind) {
      case task_kit::Failure::timed_out:
        return tl::unexpected(WaitError{WaitError::Kind::TimedOut, id_});
      case task_kit::Failure::cancelled:
        return tl::unexpected(WaitError{WaitError::Kind::Interrupted, id_});
      default:
        return tl::unexpected(WaitError{WaitError::Kind::Cancelled, id_});
    }
  }

 private:
  friend class Registry<Payload>;
  Reservation(task_kit::OneshotReceiver<Payload> receiver, std::shared_ptr<Registry<Payload>> r,
              Id id)
      : receiver_(std::move(receiver)), registry_(std::move(r)), id_(id) {}

  task_kit::OneshotReceiver<Payload> receiver_;
  std::shared_ptr<Registry<Payload>> registry_;
  Id id_;
};

template <typename Payload>
class Registry {
 public:
  // The result of `register_payload`.
  struct NotFound {
    Id id;
    Payload payload;
  };
  struct ReceiverGone {
    Id id;
    Payload payload;
  };
  using RegisterResult = std::variant<std::monostate, NotFound, ReceiverGone>;

  Registry() { slots_.push_back(Slot{0, {}, std::nullopt}); }  // sentinel slot 0

  [[nodiscard]] static Reservation<Payload> reserve(const std::shared_ptr<Registry>& registry) {
    auto [tx, rx] = task_kit::oneshot<Payload>();
    Id id;
    {
      std::lock_guard lock(registry->mutex_);
      auto& slots = registry->slots_;
      if (registry->free_head_) {
        const std::uint32_t index = *registry->free_head_;
        auto& slot = slots[index];
        registry->free_head_ = slot.next_free;
        slot.next_free.reset();
        slot.version += 1;
        slot.sender.emplace(std::move(tx));
        id = Id{slot.version, index};
      } else {
        if (slots.size() >= std::numeric_limits<std::uint32_t>::max()) std::abort();
        const auto index = static_cast<std::uint32_t>(slots.size());
        Slot slot{1, {}, std::nullopt};
        slot.sender.emplace(std::move(tx));
        slots.push_back(std::move(slot));
        id = Id{1, index};
      }
      ++registry->occupied_;
    }
    return Reservation<Payload>(std::move(rx), registry, id);
  }

  // Hands the payload to the reservation with exactly this id.
  [[nodiscard]] RegisterResult register_payload(Id id, Payload payload) {
    std::lock_guard lock(mutex_);
    auto sender = take_locked(id);
    if (!sender) return NotFound{id, std::move(payload)};
    auto sent = sender->send(std::move(payload));
    if (!sent) return ReceiverGone{id, std::move(sent.error().item)};
    return std::monostate{};
  }

  // Frees the slot if it is still occupied by this version (called by a dropped reservation).
  void reservation_drop_cleanup(std::uint32_t version, std::uint32_t index) {
    std::optional<task_kit::OneshotSender<Payload>> sender;
    {
      std::lock_guard lock(mutex_);
      sender = take_locked(Id{version, index});
    }
  }

  [[nodiscard]] std::size_t occupied() const {
    std::lock_guard lock(mutex_);
    return occupied_;
  }

 private:
  struct Slot {
    std::uint32_t version;  // odd: occupied, even: vacant
    std::optional<task_kit::OneshotSender<Payload>> sender;
    std::optional<std::uint32_t> next_free;
  };

  std::optional<task_kit::OneshotSender<Payload>> take_locked(Id id) {
    if (id.index == 0 || id.index >= slots_.size()) return std::nullopt;
    auto& slot = slots_[id.index];
    if (slot.version != id.version || (slot.version & 1u) == 0 || !slot.sender) {
      return std::nullopt;
    }
    auto sender = std::move(slot.sender);
    slot.sender.reset();
    slot.version += 1;
    slot.next_free = free_head_;
    free_head_ = id.index;
    --occupied_;
    return sender;
  }

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::optional<std::uint32_t> free_head_;
  std::size_t occupied_ = 0;
};

}  // namespace trelvon::worker_reservation
