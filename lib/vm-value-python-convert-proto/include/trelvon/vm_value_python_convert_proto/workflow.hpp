// Workflow arguments in, workflow outcome out (the bridge's side of a run).
//
//   WorkflowArgumentsConverter args;
//   auto inputs = args.try_convert(bytes, std::vector<std::string>{"a", "b"});
//   // one ready PromiseValue per declared input, None where no argument names it
//
//   WorkflowOutcomeConverter outcome;
//   auto message = outcome.try_convert(returned_value);   // python_value::WorkflowOutcome
//   auto bytes = outcome.try_encode(unhandled_exception);  // its encoded bytes
//
// WorkflowArgumentsConverter decodes WorkflowArguments with the strict decoder; the first
// argument without a value fails the conversion (later ones are not looked at); a later
// argument with the same key replaces the earlier one; keys that are no declared input are
// ignored. WorkflowOutcomeConverter takes how a run ended: the returned value, or the exception
// that ended it unhandled; it fails only on a pending promise inside it.
//
// Stateless; any thread.
#pragma once

#include <trelvon/convert_core/try_convert.hpp>
#include <trelvon/proto/fwd.hpp>
#include <trelvon/vm_value/value.hpp>
#include <trelvon/vm_value_python_convert_proto/errors.hpp>
#include <trelvon/vm_value_python_convert_proto/value.hpp>

#include <tl/expected.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::vm_value_python_convert_proto {

class WorkflowArgumentsConverter {
 public:
  [[nodiscard]] tl::expected<std::vector<vm_value::PromiseValue>, WorkflowArgumentsError>
  try_convert(std::string_view bytes, std::span<const std::string> input_names) const;
};

class WorkflowOutcomeConverter {
 public:
  // The message.
  [[nodiscard]] tl::expected<python_value::WorkflowOutcome, PendingPromiseError> try_convert(
      const ReadyValue& returned) const;
  [[nodiscard]] tl::expected<python_value::WorkflowOutcome, PendingPromiseError> try_convert(
      const OutcomeException& unhandled) const;
  // The encoded message.
  [[nodiscard]] tl::expected<std::string, PendingPromiseError> try_encode(
      const ReadyValue& returned) const;
  [[nodiscard]] tl::expected<std::string, PendingPromiseError> try_encode(
      const OutcomeException& unhandled) const;
};

}  // namespace trelvon::vm_value_python_convert_proto
