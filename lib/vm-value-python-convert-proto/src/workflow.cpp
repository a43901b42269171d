#include <trelvon/proto/python_value.pb.h>
#include <trelvon/vm_value_python_convert_proto/workflow.hpp>

#include <string_view>
#include <unordered_map>

namespace trelvon::vm_value_python_convert_proto {

namespace pv = python_value;

tl::expected<std::vector<vm_value::PromiseValue>, WorkflowArgumentsError>
WorkflowArgumentsConverter::try_convert(std::string_view bytes,
                                        std::span<const std::string> input_names) const {
  auto decoded = proto::decode<pv::WorkflowArguments>(bytes);
  if (!decoded) {
    return tl::unexpected(
        WorkflowArgumentsError{WorkflowArgumentsError::Decode{std::move(decoded).error()}});
  }
  // The last argument under a key wins. Keys point into `decoded`, which outlives the map.
  std::unordered_map<std::string_view, const pv::Value*> by_key;
  for (const pv::WorkflowArgument& argument : decoded->arguments()) {
    if (!argument.has_value()) {
      return tl::unexpected(
          WorkflowArgumentsError{WorkflowArgumentsError::MissingValue{argument.key()}});
    }
    by_key.insert_or_assign(argument.key(), &argument.value());
  }
  std::vector<vm_value::PromiseValue> inputs;
  inputs.reserve(input_names.size());
  for (const std::string& name : input_names) {
    const auto found = by_key.find(name);
    inputs.emplace_back(found == by_key.end() ? ReadyValue::none()
                                              : Converter::to_ready(*found->second));
  }
  return inputs;
}

tl::expected<pv::WorkflowOutcome, PendingPromiseError> WorkflowOutcomeConverter::try_convert(
    const ReadyValue& returned) const {
  auto value = Converter{}.try_convert(returned);
  if (!value) return tl::unexpected(value.error());
  pv::WorkflowOutcome out;
  *out.mutable_value() = std::move(*value);
  return out;
}

tl::expected<pv::WorkflowOutcome, PendingPromiseError> WorkflowOutcomeConverter::try_convert(
    const OutcomeException& unhandled) const {
  auto exception = Converter{}.try_convert(unhandled);
  if (!exception) return tl::unexpected(exception.error());
  pv::WorkflowOutcome out;
  *out.mutable_exception() = std::move(*exception);
  return out;
}

tl::expected<std::string, PendingPromiseError> WorkflowOutcomeConverter::try_encode(
    const ReadyValue& returned) const {
  return try_convert(returned).map(
      [](const pv::WorkflowOutcome& m) { return m.SerializeAsString(); });
}

tl::expected<std::string, PendingPromiseError> WorkflowOutcomeConverter::try_encode(
    const OutcomeException& unhandled) const {
  return try_convert(unhandled).map(
      [](const pv::WorkflowOutcome& m) { return m.SerializeAsString(); });
}

}  // namespace trelvon::vm_value_python_convert_proto
