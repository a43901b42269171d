// ActionRef: the action an ActionCall instruction calls.
//
//   ActionRef ref{"send", std::nullopt, {"to", "body"}};
//   msgpack::encode(ref);   // 93 a4 "send" c0 92 a2 "to" a4 "body"
//   ref.debug();            // ActionRef { action_name: "send", module_name: None, call_args:
//   ["to", "body"] }
//
// `call_args` are the keyword names of the call's arguments in call order; the values travel
// separately. Plain value, copies are deep; any thread.
#pragma once

#include <trelvon/msgpack/codec.hpp>

#include <optional>
#include <string>
#include <vector>

namespace trelvon::action_core {

struct ActionRef {
  std::string action_name;
  std::optional<std::string> module_name;
  std::vector<std::string> call_args;

  [[nodiscard]] std::string debug() const;
  friend bool operator==(const ActionRef&, const ActionRef&) = default;
};

}  // namespace trelvon::action_core

namespace trelvon::msgpack {
// Written as [action_name, module_name, call_args].
TRELVON_MSGPACK_DECLARE_CODEC(action_core::ActionRef)
}  // namespace trelvon::msgpack
