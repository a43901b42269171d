// The action worker's side of the node's worker bridge: one `Attach` call that carries the
// envelopes of every action this worker runs.
//
//   auto ended = action_worker_stream::attach(
//       {.bridge = "127.0.0.1:24118", .worker_id = 4294967297, .concurrency = 10}, runtime);
//   if (!ended) fmt::print(stderr, "trelvon-worker: {}\n", ended.error().message());
//
// The call opens with a `WorkerHello` carrying the worker id and its clocks. For each
// `ActionDispatch` envelope the `Ack` (with the worker's clock) is written at once (so it always
// goes out before the result), and the dispatch is handed to the runtime (an action thread, or
// its asyncio loop); the result envelope is written by the thread that produced it, under the
// dispatch's delivery id. A thread of its own asks the node about the calls whose limit nears
// while they wait here (`CallLimitRequest`, see action_worker_python::CallLimits); the node's
// `CallLimits` answers move those limits on. Other kinds are ignored, and no heartbeats are
// sent. Messages of up to 25 MiB are accepted and sent, as the
// node's listener does.
//
// A plain action whose last runs were quick runs on the thread that read its dispatch (when it
// keeps that thread for 50 ms after all, a new thread reads on); any other runs on a thread of
// its own at once (threads are created as needed and kept for reuse). At most `concurrency` plain
// actions run at once (the node never sends more); a dispatch beyond that waits, in arrival
// order, for a running one to finish. A dispatch for which no thread can be started (the system
// refuses one) waits too, but for no unrelated action: it never runs on the reading thread; one
// action thread, started before the call is made and kept for its whole life, takes such
// dispatches one after another, a running action's thread takes one when done, and while fewer
// than `concurrency` actions run a new thread is tried every 50 ms. So the worker runs its plain
// actions however short of threads the system is, at worst one at a time; when that first
// thread cannot be started the call is not made (`NoThread`).
//
// `attach` blocks the calling thread until the call ends; that thread runs no action (the
// reading starts on a thread of its own), so the end of the call waits for none. Actions still
// running then are abandoned: the caller ends the process.
#pragma once

#include <trelvon/action_worker_python/runtime.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace trelvon::action_worker_stream {

inline constexpr const char* attach_method = "/trelvon.messages.WorkerBridge/Attach";

struct Config {
  std::string bridge;  // host:port of the node's worker bridge
  std::uint64_t worker_id = 0;
  std::size_t concurrency = 10;  // at least 1
};

// The call ended with a status other than OK (refused at attach, connection lost).
struct CallError {
  std::string code;     // the status code's name, "NOT_FOUND"
  std::string details;  // the status message
  // "worker bridge call failed: {code} {details}"
  [[nodiscard]] std::string message() const;
};

// The system refused the action thread the worker keeps for its whole life: the call was not
// made.
struct NoThread {
  std::string reason;  // "failed to spawn thread: Resource temporarily unavailable"
  // "no thread for an action ({reason}); the worker does not attach"
  [[nodiscard]] std::string message() const;
};

struct AttachError {
  std::variant<CallError, NoThread> kind;
  [[nodiscard]] std::string message() const;
};

// The most action threads this process can hold on top of what it holds now. Each thread costs
// two memory maps (its stack and the stack's guard page), and its action may map more: a third
// of the maps the kernel still allows the process (vm.max_map_count less the maps in use),
// and no more than the process limit (RLIMIT_NPROC) allows. Call it once the user modules are
// imported.
[[nodiscard]] std::size_t action_thread_capacity();

// Runs the call until it ends: success when the node ended it with OK.
[[nodiscard]] tl::expected<void, AttachError> attach(const Config& config,
                                                     action_worker_python::Runtime& runtime);

}  // namespace trelvon::action_worker_stream
