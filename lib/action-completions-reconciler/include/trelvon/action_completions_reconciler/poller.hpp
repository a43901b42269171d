// The completions poller: fetches the recorded completions of exactly the demanded keys and
// delivers them to the completions registry.
//
//   auto ended = poller::run(driver, backend, codec);   // task "durable action completions poller"
//
// A pass looks up the whole demand when `Options::repoll` has passed since the last such pass
// or when one was asked for (`PollDriver::full_waker()`); any other pass looks up only the keys
// of VMs whose wait changed since (`Demand::fresh`) and runs no statement when there are none.
// After each pass with demand it waits for the registry's signal (a VM that starts waiting, or
// a full waker) or for the next full pass, whichever comes first. So a VM that starts waiting
// finds a completion recorded before by the next pass; one this node's writer records while
// the VM is subscribed is handed to it by the writer (`deliver_recorded`), and one recorded by
// another node is found within `repoll`. A wait only for calls the VM dispatched itself since
// it subscribed (`delivered_here` of the registry's `examine`) signals nothing: their results
// reach it from the writer, or, recorded by anyone else (another node, a writer whose insert
// lost the first-write race), from a full pass within `repoll`. Without demand it waits for a
// signal, for `repoll` (a wait that signalled nothing may have begun: the next pass is a full
// one, which runs no statement while there is still no demand) or for the registry's closing
// token, on which it returns normally. So the poller never sleeps without a bound while a VM
// waits. A stored result that does
// not decode is logged at ERROR "undecodable stored action-call execution result; settling the call
// as lost" with its key and delivered as a loss (stage `Unknown`), so it is not demanded again. A
// failing poll statement ends the task with `Error` ("polling completions: {}"). Dropping the
// driver when `run` returns closes the registry. Blocks its calling thread (one task).
#pragma once

#include <trelvon/action_completions_reconciler/common.hpp>
#include <trelvon/backend_postgres/backend.hpp>

#include <trelvon/task_kit/time.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace trelvon::action_completions_reconciler::poller {

// "polling completions: {}"
struct Error {
  backend_postgres::Error poll;
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;
};

using promise_settlement_demand_registry::Demand;

// Told of each recorded completion a pass found, before it is delivered to its VM (the node
// forgets the call's dispatch at once: nothing more of it is handed out).
using Found = std::function<void(const CompletionKey&)>;

// One pass over the current demand (`which`: all of it, or only the new): false when there was
// none.
[[nodiscard]] tl::expected<bool, Error> poll_once(const PollDriver& driver,
                                                  const backend_postgres::PostgresBackend& backend,
                                                  const vm_codec_msgpack::MsgPackCodec& codec,
                                                  Demand which = Demand::all,
                                                  const Found& found = nullptr);

// Hands recorded completions straight to this node's waiting VMs, each result decoded (and an
// undecodable one settled as lost) as a polled row is, through `deliver` (a
// `PollDriver::deliverer()`). The node's completions writer calls it with the results it has
// just stored, so a VM of this node takes its result without waiting for a poll.
using Deliver = std::function<void(const ids::InstanceId&, BufferedCompletion)>;
void deliver_recorded(const Deliver& deliver, const vm_codec_msgpack::MsgPackCodec& codec,
                      std::span<const backend_postgres::CompletionRecord> rows);

struct Options {
  // The longest time between passes over the whole demand while demand exists.
  task_kit::Duration repoll = std::chrono::milliseconds(100);
  // See `Found`; may be null.
  Found found = nullptr;
};

[[nodiscard]] tl::expected<void, Error> run(PollDriver driver,
                                            const backend_postgres::PostgresBackend& backend,
                                            const vm_codec_msgpack::MsgPackCodec& codec,
                                            Options options = {});

}  // namespace trelvon::action_completions_reconciler::poller
