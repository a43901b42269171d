// The request batcher's flush: one closed batch of action-call request records written in one
// statement, each born locked by this node, and one reply per record.
//
//   request_batcher::Flush flush{backend, settings};
//   std::vector<Reply> replies = flush(records);     // the coalescing batcher's batch function
//
// Per record: `Recorded` (inserted by this batch; `issued_at` taken before its lock deadline
// was computed), `Replayed` (already stored with the same effect number and payload), or
// `Rejected` (stored with another effect number or payload: ERROR "divergent request payload in
// a batch"; only the diverging records are rejected). A record whose numbers do not fit the
// store is rejected alone (ERROR). The batch goes in statements of at most `Settings::max_bytes`
// of requests (the first always), each record answered as its statement ends. Any other failure
// is retried with back-off 25ms doubling to 1s (WARN "recording a request batch failed;
// retrying"); a statement that outlived its limit is never sent again whole: the next carries
// half its bytes, down to one request, after a pause of 25ms doubling to 1s
// (`batcher::StatementBound`; the WARN then has `statement_bytes`), and the bound grows back as
// statements end in time, across batches. Once `stop` is cancelled a failure is retried for at
// most `grace`, then every record of the batch not yet written gets `BatcherGone` and nothing of
// it is dispatched. Before each attempt the records of instances whose fence (`fences`) is
// cancelled are taken out of the batch and answered `Fenced`: a node writes no request for an
// instance it no longer holds. The statement itself writes nothing for an instance whose outcome
// is stored, whoever asks, nor for one whose pin in the database is no longer this node's
// (whatever the local fence says): those records are answered `Fenced` too, and the instance's
// fence is cancelled here. Memory that runs out while the statement is built, sent or answered
// (std::bad_alloc) ends neither the batcher nor the node: the batch's records are recorded
// again one at a time (WARN "memory ran out while a request batch was recorded; recording its
// requests alone"), and a record that fails so alone is answered `OutOfMemory` (ERROR "memory
// ran out while a request was recorded; its run ends with that failure"). Runs on the batcher's
// thread; one flush at a time.
#pragma once

#include <trelvon/action_effect_reconciler/instance_fences.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/batcher/byte_bound.hpp>
#include <trelvon/task_kit/backoff.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::action_effect_reconciler::request_batcher {

using backend_postgres::ActionCallRequestRecord;

struct Recorded {
  task_kit::TimePoint issued_at;
};
struct Replayed {};
using RecordOutcome = std::variant<Recorded, Replayed>;

enum class RecordError : std::uint8_t {
  Rejected,     // diverges from the stored request of its key
  BatcherGone,  // the batcher is gone, dropped the reply, or gave up at shutdown
  Fenced,       // its instance was fenced before the record was written: nothing was written
  OutOfMemory,  // memory ran out while its statement was built or answered, the record alone
};
// "request rejected: ..." | "request batcher gone" | "request not recorded: its instance is
// fenced" | "request not recorded: memory ran out while its statement was built or answered"
std::string message(RecordError e);
std::string debug(RecordError e);  // "Rejected" | "BatcherGone" | "Fenced" | "OutOfMemory"

using Reply = tl::expected<RecordOutcome, RecordError>;

// The request batcher as its submitters see it: submit one record, wait for its reply (a
// closed intake or a dropped reply is `BatcherGone`).
using Submit = std::function<Reply(ActionCallRequestRecord)>;
// Several records of one submitter, put on the intake before any reply is awaited so that they
// share batches: one reply per record, in order.
using SubmitAll = std::function<std::vector<Reply>(std::vector<ActionCallRequestRecord>)>;

// The bytes a record carries into its batch (the coalescing batcher's weight): its request.
inline std::size_t bytes_of(const ActionCallRequestRecord& record) {
  return record.request.size();
}

struct Settings {
  explicit Settings(backend_postgres::NodeId n) : node(n) {}
  backend_postgres::NodeId node;
  std::chrono::milliseconds ttl{15000};
  task_kit::CancellationToken stop;
  task_kit::Duration grace = std::chrono::seconds(5);
  const task_kit::Clock* clock = &task_kit::system_clock();
  // The fences of the instances being driven; may be null (nothing is checked).
  std::shared_ptr<const InstanceFences> fences = nullptr;
  // The most request bytes one statement carries (the first request always), less while
  // statements outlive their limit (`batcher::StatementBound`).
  std::size_t max_bytes = batcher::default_max_bytes;
};

class Flush {
 public:
  Flush(backend_postgres::PostgresBackend backend, Settings settings);
  // One reply per record, in record order. The second form takes the requests' bytes over
  // rather than copying them.
  [[nodiscard]] std::vector<Reply> operator()(std::span<const ActionCallRequestRecord> records);
  [[nodiscard]] std::vector<Reply> operator()(std::vector<ActionCallRequestRecord>&& records);

 private:
  using Item = backend_postgres::ActionCallRequestItem;
  // Records `items` (replies at `positions`), apart when memory runs out (see above).
  void record(std::span<Item> items, std::span<std::size_t> positions, std::vector<Reply>& replies);
  // One statement for `items`, retried; throws std::bad_alloc with every item left whole.
  void record_together(std::span<Item> items, std::span<std::size_t> positions,
                       std::vector<Reply>& replies);

  backend_postgres::PostgresBackend backend_;
  Settings settings_;
  task_kit::RetryPause pause_;
  batcher::StatementBound bound_;  // kept across batches
};

}  // namespace trelvon::action_effect_reconciler::request_batcher
