#include <trelvon/batcher/batcher.hpp>
#include <trelvon/log/log.hpp>

#include <cstdio>
#include <cstdlib>

namespace trelvon::batcher::detail {

void output_count_mismatch(std::size_t inputs, std::size_t outputs) {
  const log::Logger logger{"trelvon_batcher"};
  logger.error("flush must return exactly one output per input",
               {{"inputs", inputs}, {"outputs", outputs}});
  std::fprintf(stderr, "flush must return exactly one output per input (%zu inputs, %zu outputs)\n",
               inputs, outputs);
  std::abort();
}

}  // namespace trelvon::batcher::detail
