#include <trelvon/action_completions_reconciler/acker.hpp>
#include <trelvon/action_completions_reconciler/poller.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/promise_settlement_demand_registry/acker.hpp>
#include <trelvon/task_kit/select.hpp>

namespace trelvon::action_completions_reconciler {
namespace poller {
namespace {

const log::Logger logger{"trelvon_action_completions_reconciler::poller"};

}  // namespace

std::string Error::message() const {
  return "polling completions: " + poll.message();
}
std::vector<std::string> Error::causes() const {
  std::vector<std::string> out{poll.message()};
  auto more = poll.causes();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}
std::string Error::debug() const {
  return "Poll(" + poll.debug() + ")";
}

namespace {

template <typename DeliverFn>
void deliver_row(const DeliverFn& deliver, const vm_codec_msgpack::MsgPackCodec& codec,
                 const backend_postgres::CompletionRecord& row) {
  auto outcome = codec.decode<ActionCallResult>(row.execution_result);
  if (!outcome) {
    logger.error("undecodable stored action-call execution result; settling the call as lost",
                 {{"key", row.key.debug()}, {"error", outcome.error().message()}});
    outcome = ActionCallResult{
        action_runtime_core::ActionCallLossError{action_runtime_core::ActionCallStage::Unknown}};
  }
  deliver(row.key.vm_id, BufferedCompletion{std::move(*outcome), row.key.promise_state_id});
}

}  // namespace

tl::expected<bool, Error> poll_once(const PollDriver& driver,
                                    const backend_postgres::PostgresBackend& backend,
                                    const vm_codec_msgpack::MsgPackCodec& codec, Demand which,
                                    const Found& found) {
  auto demand = driver.collect_demand(which);
  if (!demand) return false;
  if (demand->empty()) return true;
  auto rows = backend.poll_completions(*demand);
  if (!rows) return tl::unexpected(Error{std::move(rows.error())});
  for (const backend_postgres::CompletionRecord& row : *rows) {
    if (found) found(row.key);
    deliver_row([&](const ids::InstanceId& vm_id,
                    BufferedCompletion item) { driver.deliver(vm_id, std::move(item)); },
                codec, row);
  }
  return true;
}

void deliver_recorded(const Deliver& deliver, const vm_codec_msgpack::MsgPackCodec& codec,
                      std::span<const backend_postgres::CompletionRecord> rows) {
  for (const backend_postgres::CompletionRecord& row : rows) deliver_row(deliver, codec, row);
}

tl::expected<void, Error> run(PollDriver driver, const backend_postgres::PostgresBackend& backend,
                              const vm_codec_msgpack::MsgPackCodec& codec, Options options) {
  const task_kit::Clock& clock = task_kit::system_clock();
  task_kit::TimePoint next_full = clock.now();
  while (true) {
    const task_kit::TimePoint now = clock.now();
    const bool full = driver.take_full_request() || now >= next_full;
    auto polled =
        poll_once(driver, backend, codec, full ? Demand::all : Demand::fresh, options.found);
    if (!polled && polled.error().poll.gave_up_waiting()) {
      // A table lock held elsewhere, or a server slow to answer: nothing was read, and the
      // next pass (a full one) reads it all. The statement's own bound paces the retries.
      logger.warn("polling completions gave up waiting; polling again",
                  {{"error", polled.error().poll.message()}});
      next_full = now;
      continue;
    }
    if (!polled) return tl::unexpected(std::move(polled.error()));
    if (*polled) {
      if (full) next_full = task_kit::saturating_add(now, options.repoll);
      // A VM that starts waiting signals here, and so does a request for a full pass. Rows
      // this node's writer records are handed to their VMs by the writer; a VM that was not
      // waiting yet looks its keys up with its new demand. Only rows another node records come
      // unsignalled, and the full pass every `repoll` finds those. A signal given during the
      // pass is kept as the notify's permit, so this wait then ends at once. The closing token
      // ends the wait too; the next pass then finds no demand and returns.
      (void)task_kit::select(task_kit::Bias::fixed, task_kit::Deadline::at(next_full), clock,
                             task_kit::on_notified(driver.poller_notify(), [] {}),
                             task_kit::on_cancelled(driver.closing(), [] {}));
      continue;
    }
    // No demand. A VM that starts waiting for calls it dispatched itself does not signal (their
    // results come from this node's writer), yet one of them may be recorded by someone else:
    // the next full pass comes within `repoll` whatever happens, and finds that demand. A pass
    // without demand runs no statement.
    bool closing = false;
    (void)task_kit::select(task_kit::Bias::random,
                           task_kit::Deadline::at(task_kit::saturating_add(now, options.repoll)),
                           clock, task_kit::on_notified(driver.poller_notify(), [] {}),
                           task_kit::on_cancelled(driver.closing(), [&] { closing = true; }));
    if (closing) return {};
  }
}

}  // namespace poller

namespace acker {

void run(task_kit::Receiver<CompletionKey>& keys, const backend_postgres::PostgresBackend& backend,
         const task_kit::CancellationToken& stop, task_kit::Duration grace) {
  promise_settlement_demand_registry::acker::run(
      keys, [&](std::span<const CompletionKey> k) { return backend.ack_completions(k); }, stop,
      grace);
}

}  // namespace acker
}  // namespace trelvon::action_completions_reconciler
