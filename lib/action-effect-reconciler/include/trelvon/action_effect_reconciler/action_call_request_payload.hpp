// ActionCallRequestPayload: what an action call request row stores about the call itself, the
// action (`ActionRef`) and its evaluated arguments in call order. In the node `Argument` is
// `vm_value::ReadyValue`.
//
//   ActionCallRequestPayload<ReadyValue> p{ActionRef{"send", std::nullopt, {}}, {}};
//   msgpack::Bytes blob;
//   codec.encode(blob, p);          // 92 93 a4 "send" c0 90 90
//   codec.decode<ActionCallRequestPayload<ReadyValue>>(blob);
//
// Stored form: written as the positional array [action_ref, arguments]; read also as a map
// keyed "action_ref" and "arguments" (other keys skipped). An array of fewer than two elements
// fails with "invalid length {n}, expected struct ActionCallRequestPayload with 2 elements".
// Plain value, copies are deep; any thread.
#pragma once

#include <trelvon/action_core/action_ref.hpp>
#include <trelvon/msgpack/codec.hpp>

#include <array>
#include <string_view>
#include <vector>

namespace trelvon::action_effect_reconciler {

template <typename Argument>
struct ActionCallRequestPayload {
  action_core::ActionRef action_ref;
  std::vector<Argument> arguments;

  friend bool operator==(const ActionCallRequestPayload&,
                         const ActionCallRequestPayload&) = default;
};

}  // namespace trelvon::action_effect_reconciler

namespace trelvon::msgpack {
template <typename Argument>
struct Codec<action_effect_reconciler::ActionCallRequestPayload<Argument>>
    : RecordCodec<action_effect_reconciler::ActionCallRequestPayload<Argument>> {
  using T = action_effect_reconciler::ActionCallRequestPayload<Argument>;
  static constexpr RecordText text{"struct ActionCallRequestPayload",
                                   "struct ActionCallRequestPayload with 2 elements"};
  static constexpr std::array fields{field<&T::action_ref>("action_ref"),
                                     field<&T::arguments>("arguments")};
};
}  // namespace trelvon::msgpack
