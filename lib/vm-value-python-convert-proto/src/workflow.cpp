/*
 * Turns encoded workflow arguments into one ready input per declared name, and a run's result or
 * unhandled exception into a WorkflowOutcome. Before encoding, an outcome's size and depth are
 * computed from the value itself, and one that a client could not read is swapped for a short
 * error. The size and level functions assume the same message layout that try_convert produces, so
 * they have to change along with it.
 */
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/proto/message_limit.hpp>
#include <trelvon/vm_runtime_core/run_limits.hpp>
#include <trelvon/vm_value_python_convert_proto/levels.hpp>
#include <trelvon/vm_value_python_convert_proto/size.hpp>
#include <trelvon/vm_value_python_convert_proto/workflow.hpp>

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

namespace trelvon::vm_value_python_convert_proto {

namespace pv = python_value;

// A returned Int 1 gives 6 bytes: a 2-byte primitive body, plus a tag and a length byte at each of
// the two fields around it.
std::uint64_t outcome_bytes(const ReadyValue& returned) {
  // WorkflowOutcome: the value as its field 1.
  EncodedSize size;
  return size.field(returned);
}

std::uint64_t outcome_bytes(const OutcomeException& unhandled) {
  // WorkflowOutcome: the ExceptionValue as its field 2, which holds the type (field 1, left out
  // when empty) and the details (field 2, always written).
  EncodedSize size;
  const std::uint64_t type =
      unhandled.type_id.empty() ? 0 : delimited_field_bytes(unhandled.type_id.size());
  const std::uint64_t details = size.field(unhandled.details);
  return delimited_field_bytes(add_bytes(type, details));
}

// Each wrapper adds a tag and a length: a 200-byte outcome becomes 203 bytes, then 206.
std::uint64_t outcome_reply_bytes(std::uint64_t outcome) {
  // WorkflowStreamResponse { outcome = 2: WorkflowStreamOutcome { payload = 1 } }.
  return delimited_field_bytes(delimited_field_bytes(outcome));
}

namespace {

// Both refusals are built here, with a string as details, so they share one exception type and
// stay only a few levels deep.
OutcomeException refused(std::string details) {
  return OutcomeException{std::string(vm_runtime_core::bound_exception_type),
                          ReadyValue::from_string(std::move(details))};
}

// Compares the whole reply, not the bare outcome, with the limit; a reply of exactly the limit
// still passes.
std::optional<OutcomeException> unreceivable(std::uint64_t outcome, std::string_view what) {
  const std::uint64_t reply = outcome_reply_bytes(outcome);
  if (reply <= proto::max_message_bytes) return std::nullopt;
  return refused(fmt::format(
      "the workflow's {} is {} bytes once encoded, over the {}-byte message limit of a client",
      what, reply, proto::max_message_bytes));
}

OutcomeException too_deep(std::string_view what) {
  return refused(fmt::format(
      "the workflow's {} is nested too deeply to be sent to a client (more than {} protobuf "
      "message levels)",
      what, proto::max_message_levels));
}

}  // namespace

std::size_t outcome_levels(const ReadyValue& returned) {
  // WorkflowOutcome is the root; its value is at level 1.
  MessageLevels levels{proto::max_message_levels};
  return levels.value(returned);
}

std::size_t outcome_levels(const OutcomeException& unhandled) {
  // WorkflowOutcome is the root; the ExceptionValue is at level 1, the details at level 2.
  MessageLevels levels{proto::max_message_levels - 1};
  // The exception itself uses one level, hence the budget of one less. Details that are too deep
  // give 100 here, and the sum of 101 is over the maximum of 100.
  return 1 + levels.value(unhandled.details);
}

// Size is checked before depth, so an outcome that breaks both limits is reported by its size.
std::optional<OutcomeException> unreceivable_outcome(const ReadyValue& returned) {
  if (auto error = unreceivable(outcome_bytes(returned), "result")) return error;
  if (outcome_levels(returned) > proto::max_message_levels) return too_deep("result");
  return std::nullopt;
}

std::optional<OutcomeException> unreceivable_outcome(const OutcomeException& unhandled) {
  if (auto error = unreceivable(outcome_bytes(unhandled), "unhandled exception")) return error;
  if (outcome_levels(unhandled) > proto::max_message_levels) {
    return too_deep("unhandled exception");
  }
  return std::nullopt;
}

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
  // Values are checked before names are matched, so an argument without a value fails the
  // conversion even when its key is no declared input.
  for (const pv::WorkflowArgument& argument : decoded->arguments()) {
    if (!argument.has_value()) {
      return tl::unexpected(
          WorkflowArgumentsError{WorkflowArgumentsError::MissingValue{argument.key()}});
    }
    by_key.insert_or_assign(argument.key(), &argument.value());
  }
  std::vector<vm_value::PromiseValue> inputs;
  inputs.reserve(input_names.size());
  // Inputs follow the order of the declared names, not the order on the wire, and only arguments
  // that are asked for get converted.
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
  // The replacement is an exception, so this goes to the other overload. The check runs before
  // conversion and counts a pending promise as an empty value, so an oversized result that holds
  // one encodes the refusal and does not fail.
  if (auto error = unreceivable_outcome(returned)) return try_encode(*error);
  return try_convert(returned).map(
      [](const pv::WorkflowOutcome& m) { return m.SerializeAsString(); });
}

tl::expected<std::string, PendingPromiseError> WorkflowOutcomeConverter::try_encode(
    const OutcomeException& unhandled) const {
  // Calls itself with the replacement, which is small and shallow enough to pass the check, so the
  // recursion ends after one step.
  if (auto error = unreceivable_outcome(unhandled)) return try_encode(*error);
  return try_convert(unhandled).map(
      [](const pv::WorkflowOutcome& m) { return m.SerializeAsString(); });
}

}  // namespace trelvon::vm_value_python_convert_proto
