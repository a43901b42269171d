// What became of one dispatched action, as the worker pool reports it, and the errors of the
// pool's dispatch queue.
//
//   Completed: the `payload` of the worker's ActionResult (an encoded ActionOutcome) and the
//              dispatch's own metadata (never the worker's echo).
//   Lost:      the dispatch's metadata and whether it had been handed to a worker (then the
//              action may have run) or never reached one.
//
// Plain values; moved between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace trelvon::worker_core {

struct ActionExecutionReport {
  struct Completed {
    std::string payload;
    std::string metadata;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Lost {
    std::string metadata;
    bool handed_over = false;
    friend bool operator==(const Lost&, const Lost&) = default;
  };
  std::variant<Completed, Lost> kind;

  [[nodiscard]] const std::string& metadata() const {
    return std::visit([](const auto& k) -> const std::string& { return k.metadata; }, kind);
  }
  friend bool operator==(const ActionExecutionReport&, const ActionExecutionReport&) = default;
};

// Queueing a dispatch failed; the dispatch is dropped.
struct QueueError {
  enum class Kind : std::uint8_t { Full, Closed };
  Kind kind;
  // "dispatch queue is full" | "dispatch queue is closed"
  [[nodiscard]] std::string message() const {
    return kind == Kind::Full ? "dispatch queue is full" : "dispatch queue is closed";
  }
  [[nodiscard]] std::string debug() const { return kind == Kind::Full ? "Full" : "Closed"; }
  friend bool operator==(const QueueError&, const QueueError&) = default;
};

}  // namespace trelvon::worker_core
