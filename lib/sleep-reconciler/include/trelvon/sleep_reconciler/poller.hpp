// The sleeps registry's types, the sleeps poller and the sleeps acker.
//
//   auto [ack_tx, ack_rx] = task_kit::unbounded_queue<SleepKey>();
//   auto [registrar, driver] = promise_settlement_demand_registry::state<std::uint64_t,
//                                                                       SleepKey>(ack_tx);
//   poller::run(std::move(driver), backend, 250ms);     // task "durable sleeps poller"
//   acker::run(ack_rx, backend, stop, 5s);              // task "durable sleeps acker"
//
// The poller looks up exactly the demanded keys whose `wake_at` has passed on the database's
// clock and delivers their promise ids. After a pass with demand it pauses for the poll
// interval, a VM's signal or the registry's closing, whichever comes first; without demand it
// waits for a signal or the closing. It returns normally on the closing token; a failing poll
// statement ends it with `Error` ("polling due sleeps: {}"). Dropping the driver when `run`
// returns closes the registry. Each blocks its calling thread (one task each).
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/promise_settlement_demand_registry/registry.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/time.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace trelvon::sleep_reconciler {

using backend_postgres::SleepKey;
using Registrar = promise_settlement_demand_registry::DemandRegistrar<std::uint64_t, SleepKey>;
using PollDriver = promise_settlement_demand_registry::PollDriver<std::uint64_t, SleepKey>;
using SettlementsHandle =
    promise_settlement_demand_registry::SettlementsHandle<std::uint64_t, SleepKey>;
using Ack = promise_settlement_demand_registry::Ack<SleepKey>;

namespace poller {

// "polling due sleeps: {}"
struct Error {
  backend_postgres::Error poll;
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;
};

// One pass over the current demand: false when there was none.
[[nodiscard]] tl::expected<bool, Error> poll_once(const PollDriver& driver,
                                                  const backend_postgres::PostgresBackend& backend);

[[nodiscard]] tl::expected<void, Error> run(
    PollDriver driver, const backend_postgres::PostgresBackend& backend,
    task_kit::Duration interval, const task_kit::Clock& clock = task_kit::system_clock());

}  // namespace poller

namespace acker {

void run(task_kit::Receiver<SleepKey>& keys, const backend_postgres::PostgresBackend& backend,
         const task_kit::CancellationToken& stop, task_kit::Duration grace);

}  // namespace acker
}  // namespace trelvon::sleep_reconciler
