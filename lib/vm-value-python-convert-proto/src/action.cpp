#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/vm_value_python_convert_proto/action.hpp>
#include <trelvon/vm_value_python_convert_proto/value.hpp>

#include "write.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace trelvon::vm_value_python_convert_proto {

namespace pv = python_value;

tl::expected<messages::ActionDispatch, PendingPromiseError> ActionArgumentsConverter::try_convert(
    const action_core::ActionRef& action_ref, std::span<const vm_value::ReadyValue> arguments,
    std::span<const std::uint8_t> metadata) const {
  // The arguments' bytes are written straight from the values, into one buffer of their exact
  // size: the call costs its message, never a message tree of its expanded values.
  EncodedSize size{std::numeric_limits<std::uint64_t>::max(), EncodedSize::Remember::all};
  const std::size_t paired = std::min(arguments.size(), action_ref.call_args.size());
  std::vector<std::uint64_t> argument_bytes(paired);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < paired; ++i) {
    // ActionArgument: key (field 1, left out when empty), value (field 2). None travels as a
    // null argument: an action receives the value the workflow passed, never its own default.
    const auto& key = action_ref.call_args[i];
    argument_bytes[i] =
        add_bytes(key.empty() ? 0 : delimited_field_bytes(key.size()), size.field(arguments[i]));
    total = add_bytes(total, delimited_field_bytes(argument_bytes[i]));
  }
  std::string encoded;
  encoded.reserve(total);
  for (std::size_t i = 0; i < paired; ++i) {
    detail::append_delimited_header(encoded, 1, argument_bytes[i]);
    detail::append_text_field(encoded, 1, action_ref.call_args[i]);
    if (auto r = detail::append_field(encoded, 2, arguments[i], size); !r) {
      return tl::unexpected(r.error());
    }
  }
  messages::ActionDispatch dispatch;
  dispatch.set_action_name(action_ref.action_name);
  dispatch.set_module_name(action_ref.module_name.value_or(""));
  dispatch.set_metadata(metadata.data(), metadata.size());
  dispatch.set_arguments(std::move(encoded));
  return dispatch;
}

std::uint64_t ActionArgumentsConverter::encoded_size(
    const action_core::ActionRef& action_ref, std::span<const vm_value::ReadyValue> arguments,
    std::uint64_t metadata_bytes, EncodedSize& size) const {
  // Proto3 leaves out empty strings and bytes: the names, the metadata, and the arguments when
  // no argument is paired.
  const auto optional_field = [](std::uint64_t bytes) {
    return bytes == 0 ? 0 : delimited_field_bytes(bytes);
  };
  std::uint64_t encoded_arguments = 0;
  const std::size_t paired = std::min(arguments.size(), action_ref.call_args.size());
  for (std::size_t i = 0; i < paired; ++i) {
    // ActionArgument: key (field 1), value (field 2, always set).
    const std::uint64_t argument =
        add_bytes(optional_field(action_ref.call_args[i].size()), size.field(arguments[i]));
    encoded_arguments = add_bytes(encoded_arguments, delimited_field_bytes(argument));
    if (size.over(encoded_arguments)) return size.capped(encoded_arguments);
  }
  const std::uint64_t names =
      add_bytes(optional_field(action_ref.action_name.size()),
                optional_field(action_ref.module_name ? action_ref.module_name->size() : 0));
  return size.capped(add_bytes(add_bytes(names, optional_field(metadata_bytes)),
                               optional_field(encoded_arguments)));
}

std::uint64_t ActionArgumentsConverter::framed_size(const action_core::ActionRef& action_ref,
                                                    std::span<const vm_value::ReadyValue> arguments,
                                                    std::uint64_t metadata_bytes,
                                                    EncodedSize& size) const {
  return size.capped(
      add_bytes(encoded_size(action_ref, arguments, metadata_bytes, size), dispatch_framing_bytes));
}

std::optional<std::uint64_t> oversized_call(const action_core::ActionRef& action_ref,
                                            std::span<const vm_value::ReadyValue> arguments,
                                            std::uint64_t metadata_bytes, std::uint64_t limit) {
  const ActionArgumentsConverter converter;
  EncodedSize size{limit};
  if (!size.over(converter.framed_size(action_ref, arguments, metadata_bytes, size))) {
    return std::nullopt;
  }
  // Over: measured again in full to name the size.
  EncodedSize exact;
  return converter.framed_size(action_ref, arguments, metadata_bytes, exact);
}

tl::expected<ActionOutcome, ActionOutcomeError> ActionOutcomeConverter::try_convert(
    std::string_view payload) const {
  auto decoded = proto::decode<pv::ActionOutcome>(payload);
  if (!decoded) {
    return tl::unexpected(
        ActionOutcomeError{ActionOutcomeError::Decode{std::move(decoded).error()}});
  }
  return try_convert(*decoded);
}

tl::expected<ActionOutcome, ActionOutcomeError> ActionOutcomeConverter::try_convert(
    const pv::ActionOutcome& outcome) const {
  switch (outcome.outcome_case()) {
    case pv::ActionOutcome::kValue:
      return ActionOutcome{Converter::to_ready(outcome.value())};
    case pv::ActionOutcome::kException:
      return ActionOutcome{Converter::to_exception(outcome.exception())};
    case pv::ActionOutcome::OUTCOME_NOT_SET:
      break;
  }
  return tl::unexpected(ActionOutcomeError{ActionOutcomeError::Outcome{}});
}

}  // namespace trelvon::vm_value_python_convert_proto
