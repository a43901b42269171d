// Debug text of messages that appear as log fields.
#pragma once

#include <trelvon/proto/fwd.hpp>

#include <string>

namespace trelvon::proto {

// ActionResult { payload: [1, 2], worker_start_ns: 1, worker_end_ns: 2, metadata: [] }
std::string debug_text(const messages::ActionResult& result);

}  // namespace trelvon::proto
