/*
 * Reports a failed flush: a wrong output count ends the process, while exhausted memory is only
 * logged and control returns.
 */
#include <trelvon/batcher/batcher.hpp>
#include <trelvon/log/log.hpp>

#include <cstdio>
#include <cstdlib>

namespace trelvon::batcher::detail {

// Strategies pair outputs with submitters by index, so no reply could be trusted after a miscount.
void output_count_mismatch(std::size_t inputs, std::size_t outputs) {
  const log::Logger logger{"trelvon_batcher"};
  logger.error("flush must return exactly one output per input",
               {{"inputs", inputs}, {"outputs", outputs}});
  // The death test matches this text; stderr is unbuffered, so it is out before the abort.
  std::fprintf(stderr, "flush must return exactly one output per input (%zu inputs, %zu outputs)\n",
               inputs, outputs);
  std::abort();
}

void batch_out_of_memory() {
  const log::Logger logger{"trelvon_batcher"};
  logger.error(
      "memory ran out while a batch was flushed; its submitters are answered as by a closed "
      "batcher");
}

}  // namespace trelvon::batcher::detail
