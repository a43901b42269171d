/*
 * Holds the non-template parts of the outcome batcher: error names, the equality test behind
 * duplicate handling, and the log lines that the flush loop emits as it retries, shrinks a
 * statement or gives up.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/workflow_completion/outcome_batcher.hpp>

namespace trelvon::workflow_completion {

namespace {
const log::Logger logger{"trelvon_workflow_completion::outcome_batcher"};
}

std::string debug(RecordError e) {
  switch (e) {
    case RecordError::Conflict:
      return "Conflict";
    case RecordError::Failed:
      return "Failed";
    case RecordError::Closed:
      return "Closed";
    case RecordError::Fenced:
      return "Fenced";
    case RecordError::OutOfMemory:
      return "OutOfMemory";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Unknown";
}

// Compares encoded bytes, not decoded values, so two encodings of one value count as different and
// the later submission is answered Conflict.
bool same_outcome(const Outcome& a, const Outcome& b) {
  return a.kind == b.kind && a.bytes == b.bytes;
}

namespace detail {

void log_invalid(const backend_postgres::Error& e) {
  logger.error("an outcome batch was rejected as invalid", {{"error", e.debug()}});
}
// Called before the sleep, so backoff is the wait about to start, for example "25ms" after the
// first failure.
void log_retrying(const backend_postgres::Error& e, std::chrono::milliseconds backoff) {
  logger.warn("recording an outcome batch failed; retrying",
              {{"error", e.debug()}, {"backoff", std::to_string(backoff.count()) + "ms"}});
}
// The flush cuts the bound before calling this, so statement_bytes is the limit for the next
// statement, not the size of the one that failed.
void log_retrying_smaller(const backend_postgres::Error& e, task_kit::Duration pause,
                          std::size_t statement_bytes) {
  logger.warn(
      "recording an outcome batch failed; retrying",
      {{"error", e.debug()},
       {"backoff",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()) +
            "ms"},
       {"statement_bytes", std::to_string(statement_bytes)}});
}
// Outcomes stored by earlier statements of the same flush keep their replies; only the remaining
// ones are answered Failed.
void log_exhausted(const backend_postgres::Error& e) {
  logger.error("recording an outcome batch failed; retries exhausted", {{"error", e.debug()}});
}

void log_out_of_memory(const OutcomeItem& item) {
  logger.error("memory ran out while an outcome was recorded; its run ends with that failure",
               {{"vm_id", item.vm_id.to_string()}, {"outcome_bytes", item.outcome.bytes.size()}});
}

}  // namespace detail
}  // namespace trelvon::workflow_completion
