// ExceptionHandler: one handler of a `PushExceptionHandlers` block, also kept in the handler
// stacks of frames inside runtime snapshots.
//
//   ExceptionHandler h{StateId{4}, {"TypeError"}, RegisterId{2}};
//   h.debug();  // ExceptionHandler { handler_state: s4, exception_types: ["TypeError"],
//   exception_dst: Some(r2) } msgpack::encode(h);  // 93 04 91 a9 "TypeError" 02
//
// An empty `exception_types` catches every exception. Plain value; any thread.
#pragma once

#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_bytecode_core/ids.hpp>

#include <optional>
#include <string>
#include <vector>

namespace trelvon::vm_exception_handler {

struct ExceptionHandler {
  vm_bytecode_core::StateId handler_state;
  std::vector<std::string> exception_types;
  std::optional<vm_bytecode_core::RegisterId> exception_dst;

  [[nodiscard]] std::string debug() const;
  friend bool operator==(const ExceptionHandler&, const ExceptionHandler&) = default;
};

}  // namespace trelvon::vm_exception_handler

namespace trelvon::msgpack {
// Written as [handler_state, exception_types, exception_dst].
TRELVON_MSGPACK_DECLARE_CODEC(vm_exception_handler::ExceptionHandler)
}  // namespace trelvon::msgpack
