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
  const std::size_t paired = std::min(arguments.size(), action_ref.call_args.size());
  for (std::size_t i = 0; i < paired; ++i) {
    // None travels as a null argument: an action receives the value the workflow passed,
    // never its own default in its place.
    auto converted = Converter{}.try_convert(arguments[i]);
    if (!converted) return tl::unexpected(converted.error());
    pv::ActionArgument* argument = encoded.add_arguments();
    argument->set_key(action_ref.call_args[i]);
    *argument->mutable_value() = std::move(*converted);
  }
  messages::ActionDispatch dispatch;
  dispatch.set_action_name(action_ref.action_name);
  dispatch.set_module_name(action_ref.module_name.value_or(""));
  dispatch.set_metadata(metadata.data(), metadata.size());
  dispatch.set_arguments(encoded.SerializeAsString());
  return dispatch;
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
