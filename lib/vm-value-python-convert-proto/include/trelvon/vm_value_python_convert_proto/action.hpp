// Action arguments out, action outcomes in (both programs' side of an action call).
//
//   ActionArgumentsConverter args;
//   auto dispatch = args.try_convert(action_ref, arguments, metadata_bytes);
//   // messages::ActionDispatch: names from the ActionRef, encoded ActionArguments, the metadata
//
//   ActionOutcomeConverter outcomes;
//   auto outcome = outcomes.try_convert(result.payload());   // ActionCallOutcome<ReadyValue>
//
// ActionArgumentsConverter pairs the values with the ActionRef's `call_args` by position, up to
// the shorter of the two (values or names beyond it are dropped); a None value sends no argument
// under its name; a pending promise anywhere fails the whole conversion. An absent module name
// is sent as the empty string.
// ActionOutcomeConverter decodes the payload with the strict decoder (failure: Decode) and
// takes its outcome: a value, or an exception whose absent details read as None; an outcome
// naming neither fails with Outcome(MissingOutcomeError).
//
// Stateless; any thread.
#pragma once

#include <trelvon/action_core/action_ref.hpp>
#include <trelvon/action_runtime_core/completions_provider.hpp>
#include <trelvon/convert_core/try_convert.hpp>
#include <trelvon/proto/fwd.hpp>
#include <trelvon/vm_value/value.hpp>
#include <trelvon/vm_value_python_convert_proto/errors.hpp>
#include <trelvon/vm_value_python_convert_proto/value.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace trelvon::vm_value_python_convert_proto {

using ActionOutcome = action_runtime_core::ActionCallOutcome<vm_value::ReadyValue>;

class ActionArgumentsConverter {
 public:
  [[nodiscard]] tl::expected<messages::ActionDispatch, PendingPromiseError> try_convert(
      const action_core::ActionRef& action_ref, std::span<const vm_value::ReadyValue> arguments,
      std::span<const std::uint8_t> metadata) const;
};

class ActionOutcomeConverter {
 public:
  // The `payload` bytes of an ActionResult.
  [[nodiscard]] tl::expected<ActionOutcome, ActionOutcomeError> try_convert(
      std::string_view payload) const;
  // A decoded ActionOutcome (fails only with the Outcome case).
  [[nodiscard]] tl::expected<ActionOutcome, ActionOutcomeError> try_convert(
      const python_value::ActionOutcome& outcome) const;
};

}  // namespace trelvon::vm_value_python_convert_proto
