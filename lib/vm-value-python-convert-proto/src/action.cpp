/*
 * Builds the ActionDispatch message for an action call, predicts that message's size without
 * building it, and reads the outcome an action sends back. Outgoing values go through Converter
 * and end up serialized inside the dispatch. The size functions repeat the same pairing and field
 * rules by arithmetic, so a change to what is written has to be made in both places. Incoming
 * bytes are decoded first, then the arm that is set picks the Converter function.
 */
#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/vm_value_python_convert_proto/action.hpp>
#include <trelvon/vm_value_python_convert_proto/value.hpp>

#include <algorithm>

namespace trelvon::vm_value_python_convert_proto {

namespace pv = python_value;

tl::expected<messages::ActionDispatch, PendingPromiseError> ActionArgumentsConverter::try_convert(
    const action_core::ActionRef& action_ref, std::span<const vm_value::ReadyValue> arguments,
    std::span<const std::uint8_t> metadata) const {
  pv::ActionArguments encoded;
  // Arguments meet their names by position, and the longer side is cut: three arguments against
  // two names send two.
  const std::size_t paired = std::min(arguments.size(), action_ref.call_args.size());
  for (std::size_t i = 0; i < paired; ++i) {
    // None travels as a null argument: an action receives the value the workflow passed,
    // never its own default in its place.
    auto converted = Converter{}.try_convert(arguments[i]);
    // The first pending promise ends the call with its error, and the partly filled message is
    // dropped.
    if (!converted) return tl::unexpected(converted.error());
    pv::ActionArgument* argument = encoded.add_arguments();
    argument->set_key(action_ref.call_args[i]);
    *argument->mutable_value() = std::move(*converted);
  }
  messages::ActionDispatch dispatch;
  dispatch.set_action_name(action_ref.action_name);
  // A missing module name and an empty one give the same message, and the size calculation counts
  // both as zero bytes.
  dispatch.set_module_name(action_ref.module_name.value_or(""));
  dispatch.set_metadata(metadata.data(), metadata.size());
  // The arguments travel as already serialized bytes, which is why their size is counted as one
  // more length-prefixed field.
  dispatch.set_arguments(encoded.SerializeAsString());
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
    // A one-letter key with Int 1 adds 11 bytes: 3 for the key, 6 for the value, 2 for the
    // argument's own tag and length.
    encoded_arguments = add_bytes(encoded_arguments, delimited_field_bytes(argument));
    // Sizes only grow from here, so once the arguments alone pass the cap the rest need no
    // measuring.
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

// Gives the framed size of a call that is over the limit, and nothing for one that fits. The first
// pass may stop early at the limit, so its number only decides the question.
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

// Conversion of either arm cannot fail, so an outcome with no arm set is the one error raised
// here.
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
