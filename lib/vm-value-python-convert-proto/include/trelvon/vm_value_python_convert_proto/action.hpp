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
// `encoded_size` gives the size of the ActionDispatch `try_convert` would build, without building
// anything (see `EncodedSize`: exact up to its cap, `cap + 1` past it); `framed_size` adds the
// most a message carrying the dispatch adds around it (`dispatch_framing_bytes`), the size to
// compare with the message limit (`proto::max_message_bytes`).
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
#include <trelvon/proto/message_limit.hpp>
#include <trelvon/vm_value/value.hpp>
#include <trelvon/vm_value_python_convert_proto/errors.hpp>
#include <trelvon/vm_value_python_convert_proto/size.hpp>
#include <trelvon/vm_value_python_convert_proto/value.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace trelvon::vm_value_python_convert_proto {

using ActionOutcome = action_runtime_core::ActionCallOutcome<vm_value::ReadyValue>;

// The most a message that carries a dispatch adds around it: a worker's Envelope (delivery id,
// kind, the payload's tag and length, and the call's limit stamped into the dispatch: at most
// 30 bytes) or the in-memory client's WorkflowStreamResponse (at most 6).
inline constexpr std::uint64_t dispatch_framing_bytes = 30;

class ActionArgumentsConverter {
 public:
  [[nodiscard]] tl::expected<messages::ActionDispatch, PendingPromiseError> try_convert(
      const action_core::ActionRef& action_ref, std::span<const vm_value::ReadyValue> arguments,
      std::span<const std::uint8_t> metadata) const;

  // The encoded ActionDispatch of `try_convert(action_ref, arguments, metadata)` for metadata of
  // `metadata_bytes`, measured with `size` (its cap and memo).
  [[nodiscard]] std::uint64_t encoded_size(const action_core::ActionRef& action_ref,
                                           std::span<const vm_value::ReadyValue> arguments,
                                           std::uint64_t metadata_bytes, EncodedSize& size) const;
  // The same plus `dispatch_framing_bytes`, capped likewise.
  [[nodiscard]] std::uint64_t framed_size(const action_core::ActionRef& action_ref,
                                          std::span<const vm_value::ReadyValue> arguments,
                                          std::uint64_t metadata_bytes, EncodedSize& size) const;
};

// The framed size of the call's dispatch (`framed_size`, exact) when it exceeds `limit`; nothing
// when it fits. Builds nothing; a call that fits costs one walk up to the limit.
[[nodiscard]] std::optional<std::uint64_t> oversized_call(
    const action_core::ActionRef& action_ref, std::span<const vm_value::ReadyValue> arguments,
    std::uint64_t metadata_bytes, std::uint64_t limit = proto::max_message_bytes);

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
