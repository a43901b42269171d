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
// An outcome reaches its client inside one reply (a wait's, or the in-memory stream's), which
// cannot be larger than the 26214400-byte message limit, and the client's decoder reads no
// message nested more than 100 levels below the WorkflowOutcome (proto::max_message_levels).
// `unreceivable_outcome` finds, without building the message (size.hpp, levels.hpp: the cost
// follows the distinct payloads, not the expanded size), whether a client could not read it,
// and answers the outcome that takes its place: the unhandled "ResourceLimitError" naming the
// reply's size and the limit, as
//   "the workflow's result is 38805569 bytes once encoded, over the 26214400-byte message limit
//    of a client"
// or, for an outcome within the size nested too deeply,
//   "the workflow's result is nested too deeply to be sent to a client (more than 100 protobuf
//    message levels)"
// ("the workflow's unhandled exception is ..." for an exception). The VM driver ends a run with
// that error before its outcome is handed on or shown anywhere, so no outcome a client could not
// read is ever stored or sent; `try_encode` encodes it in place of one stored before (the last
// check, on every way to a client).
//
// Stateless; any thread.
#pragma once

#include <trelvon/convert_core/try_convert.hpp>
#include <trelvon/proto/fwd.hpp>
#include <trelvon/vm_value/value.hpp>
#include <trelvon/vm_value_python_convert_proto/errors.hpp>
#include <trelvon/vm_value_python_convert_proto/value.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The encoded size of the WorkflowOutcome message of how a run ended, found without building it.
[[nodiscard]] std::uint64_t outcome_bytes(const ReadyValue& returned);
[[nodiscard]] std::uint64_t outcome_bytes(const OutcomeException& unhandled);

// The largest reply that carries an encoded WorkflowOutcome of `outcome` bytes: the in-memory
// stream's (a wait's is one to five bytes smaller). Saturates.
[[nodiscard]] std::uint64_t outcome_reply_bytes(std::uint64_t outcome);

// The deepest level below the WorkflowOutcome that the outcome's message reaches, counted up to
// `proto::max_message_levels + 1`.
[[nodiscard]] std::size_t outcome_levels(const ReadyValue& returned);
[[nodiscard]] std::size_t outcome_levels(const OutcomeException& unhandled);

// The error that takes the place of an outcome whose reply would be over the message limit or
// nested deeper than a client decodes; none when a client can read it.
[[nodiscard]] std::optional<OutcomeException> unreceivable_outcome(const ReadyValue& returned);
[[nodiscard]] std::optional<OutcomeException> unreceivable_outcome(
    const OutcomeException& unhandled);

class WorkflowOutcomeConverter {
 public:
  // The message.
  [[nodiscard]] tl::expected<python_value::WorkflowOutcome, PendingPromiseError> try_convert(
      const ReadyValue& returned) const;
  [[nodiscard]] tl::expected<python_value::WorkflowOutcome, PendingPromiseError> try_convert(
      const OutcomeException& unhandled) const;
  // The encoded message; of the error of `unreceivable_outcome` in place of an outcome no client
  // could read.
  [[nodiscard]] tl::expected<std::string, PendingPromiseError> try_encode(
      const ReadyValue& returned) const;
  [[nodiscard]] tl::expected<std::string, PendingPromiseError> try_encode(
      const OutcomeException& unhandled) const;
};

}  // namespace trelvon::vm_value_python_convert_proto
