// A scripted requester: accepts or refuses each call as told, and keeps what it accepted.
#pragma once

#include <trelvon/action_effect_reconciler/delivery.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trelvon::action_effect_reconciler::testing {

struct RequesterError {
  enum class Kind { full, closed, conversion };
  Kind kind;
  bool queue_full() const { return kind == Kind::full; }
  std::string message() const {
    switch (kind) {
      case Kind::full:
        return "dispatch queue full";
      case Kind::closed:
        return "dispatch queue closed";
      case Kind::conversion:
        break;
    }
    // Reached by conversion, which breaks out of the switch; with no default label, a compiler can
    // still warn about an unhandled kind.
    return "argument not convertible";
  }
};

// Shared between a test and its requesters through a shared_ptr, so the script and the results
// outlive any one requester. Hold the mutex to touch it while calls may be running.
struct RequesterLog {
  std::mutex mutex;
  std::deque<RequesterError::Kind> refusals;  // the next calls' refusals, in order
  std::vector<std::pair<InstanceId, Request>> accepted;
  int calls = 0;
  std::function<void()> on_refusal;  // runs at each refusal
};

struct ScriptedRequester {
  InstanceId vm_id;
  std::shared_ptr<RequesterLog> log;
  tl::expected<void, RequesterError> request_action_call(const Request& request) {
    std::lock_guard lock(log->mutex);
    ++log->calls;
    // Refusals are used up first, one per call; once none are left, calls are accepted. Refused
    // calls count in calls too.
    if (!log->refusals.empty()) {
      const auto kind = log->refusals.front();
      log->refusals.pop_front();
      // Runs with the log's mutex still held, so the callback must not lock it again.
      if (log->on_refusal) log->on_refusal();
      return tl::unexpected(RequesterError{kind});
    }
    log->accepted.emplace_back(vm_id, request);
    return {};
  }
};

// The parameter name list stays empty however many arguments are given.
inline Payload payload_of(std::string name, std::vector<vm_value::ReadyValue> args) {
  return Payload{action_core::ActionRef{std::move(name), std::nullopt, {}}, std::move(args)};
}

inline std::string hex_of(const backend_postgres::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High half first: 0xa4 gives digits[10] and then digits[4], "a4".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace trelvon::action_effect_reconciler::testing
