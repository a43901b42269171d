// PendingPromiseError: a value that still holds a pending promise cannot leave the engine.
//
//   PendingPromiseError e{PromiseStateId{3}};
//   e.message();   // "cannot convert pending promise PromiseStateId(3)"
//
// Plain value; any thread.
#pragma once

#include <trelvon/vm_runtime_promise_core/promise_state_id.hpp>

#include <string>

namespace trelvon::vm_value_convert_core {

struct PendingPromiseError {
  // The first pending promise met, depth-first in element order.
  vm_runtime_promise_core::PromiseStateId promise_state_id;

  [[nodiscard]] std::string message() const {
    return "cannot convert pending promise " + promise_state_id.debug();
  }
  // PendingPromiseError(PromiseStateId(3))
  [[nodiscard]] std::string debug() const {
    return "PendingPromiseError(" + promise_state_id.debug() + ")";
  }
  friend bool operator==(const PendingPromiseError&, const PendingPromiseError&) = default;
};

}  // namespace trelvon::vm_value_convert_core
