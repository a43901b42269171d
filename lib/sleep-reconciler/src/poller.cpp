/*
 * Connects the settlement registry to the sleep rows in Postgres. The poller takes the demanded
 * keys from its driver, asks the backend which are due, delivers those and then pauses; the acker
 * hands acknowledged keys from a queue to the backend.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/promise_settlement_demand_registry/acker.hpp>
#include <trelvon/sleep_reconciler/poller.hpp>
#include <trelvon/task_kit/select.hpp>

namespace trelvon::sleep_reconciler {
namespace poller {
namespace {
const log::Logger logger{"trelvon_sleep_reconciler::poller"};
}  // namespace

std::string Error::message() const {
  return "polling due sleeps: " + poll.message();
}
// Puts the poll error's own message first and its deeper causes after it, so the list runs from
// the outermost cause inwards.
std::vector<std::string> Error::causes() const {
  std::vector<std::string> out{poll.message()};
  auto more = poll.causes();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}
std::string Error::debug() const {
  return "Poll(" + poll.debug() + ")";
}

tl::expected<bool, Error> poll_once(const PollDriver& driver,
                                    const backend_postgres::PostgresBackend& backend) {
  // With no demand the database is not queried, and run then waits without a deadline.
  auto demand = driver.collect_demand();
  if (!demand) return false;
  auto due = backend.poll_due_sleeps(*demand);
  if (!due) return tl::unexpected(Error{std::move(due.error())});
  for (const SleepKey& key : *due) driver.deliver(key.vm_id, key.promise_state_id);
  return true;
}

tl::expected<void, Error> run(PollDriver driver, const backend_postgres::PostgresBackend& backend,
                              task_kit::Duration interval, const task_kit::Clock& clock) {
  while (true) {
    auto polled = poll_once(driver, backend);
    if (!polled && polled.error().poll.gave_up_waiting()) {
      // A table lock held elsewhere, or a server slow to answer: nothing was read; the next
      // pass, after the interval, reads it all.
      logger.warn("polling sleeps gave up waiting; polling again",
                  {{"error", polled.error().poll.message()}});
      // Counts the pass as one with demand, so the pause below lasts the interval; false would
      // mean waiting for a signal with no deadline.
      polled = true;
    }
    if (!polled) return tl::unexpected(std::move(polled.error()));
    const task_kit::Deadline pause =
        *polled ? task_kit::Deadline::after(interval, clock) : task_kit::Deadline::never();
    // Only the closing arm sets this; a signal or an elapsed pause leaves it false and the loop
    // polls again.
    bool closing = false;
    (void)task_kit::select(task_kit::Bias::random, pause, clock,
                           task_kit::on_notified(driver.poller_notify(), [] {}),
                           task_kit::on_cancelled(driver.closing(), [&] { closing = true; }));
    if (closing) return {};
  }
}

}  // namespace poller

namespace acker {

void run(task_kit::Receiver<SleepKey>& keys, const backend_postgres::PostgresBackend& backend,
         const task_kit::CancellationToken& stop, task_kit::Duration grace) {
  promise_settlement_demand_registry::acker::run(
      keys, [&](std::span<const SleepKey> k) { return backend.ack_sleeps(k); }, stop, grace);
}

}  // namespace acker
}  // namespace trelvon::sleep_reconciler
