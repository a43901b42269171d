// Why a kit operation did not deliver: one error type for every primitive of the kit.
//
//   auto item = rx.recv(token, Deadline::after(5s));
//   if (!item && item.error().kind == Failure::cancelled) return;  // shutdown, not a fault
//
// Cancellation and an elapsed deadline are distinct named results; neither is a fault.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace trelvon::task_kit {

enum class Failure : std::uint8_t {
  closed,     // the other side is gone or closed the channel; nothing more will come
  full,       // a bounded queue has no free slot (try_send only)
  empty,      // nothing is ready now (try_* only)
  cancelled,  // the token given to the wait was cancelled while waiting
  timed_out,  // the deadline given to the wait passed while waiting
};

// "channel closed" | "channel full" | "channel empty" | "cancelled" | "deadline elapsed"
std::string failure_message(Failure kind);
// "Closed" | "Full" | "Empty" | "Cancelled" | "TimedOut"
std::string failure_debug(Failure kind);

struct WaitError {
  Failure kind;

  std::string message() const { return failure_message(kind); }
  std::string debug() const { return failure_debug(kind); }
  friend bool operator==(const WaitError&, const WaitError&) = default;
};

// A refused send hands the item back to the caller.
template <typename T>
struct SendError {
  Failure kind;
  T item;

  std::string message() const { return failure_message(kind); }
  std::string debug() const { return failure_debug(kind); }
};

}  // namespace trelvon::task_kit
