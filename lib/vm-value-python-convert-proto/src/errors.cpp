/*
 * Renders the two conversion errors as text, each in three forms: a message that prefixes the step
 * that failed, the bare cause without that prefix, and a debug form that names the alternative
 * held. Each function tests for Decode and otherwise takes the other alternative with std::get, so
 * a third alternative would throw std::bad_variant_access until it is handled here.
 */
#include <trelvon/debug_form/debug_form.hpp>
#include <trelvon/vm_value_python_convert_proto/errors.hpp>

namespace trelvon::vm_value_python_convert_proto {

namespace {

// Shared by message() and causes(), so that the message stays the prefix followed by the cause.
std::string missing_value_text(const std::string& key) {
  return "argument " + debug_form::quoted(key) + " carries no value";
}

}  // namespace

std::string ActionOutcomeError::message() const {
  if (const auto* d = std::get_if<Decode>(&kind)) {
    return "decoding the action outcome: " + d->error.message();
  }
  return "reading the action outcome's arms: " + std::get<Outcome>(kind).error.message();
}

std::vector<std::string> ActionOutcomeError::causes() const {
  if (const auto* d = std::get_if<Decode>(&kind)) return {d->error.message()};
  return {std::get<Outcome>(kind).error.message()};
}

std::string ActionOutcomeError::debug() const {
  if (const auto* d = std::get_if<Decode>(&kind)) return "Decode(" + d->error.debug() + ")";
  return "Outcome(" + std::get<Outcome>(kind).error.debug() + ")";
}

std::string WorkflowArgumentsError::message() const {
  if (const auto* d = std::get_if<Decode>(&kind)) {
    return "decoding the workflow arguments: " + d->error.message();
  }
  return "reading the workflow arguments: " + missing_value_text(std::get<MissingValue>(kind).key);
}

std::vector<std::string> WorkflowArgumentsError::causes() const {
  if (const auto* d = std::get_if<Decode>(&kind)) return {d->error.message()};
  return {missing_value_text(std::get<MissingValue>(kind).key)};
}

// Gives the quoted key alone, not the sentence used in the other two forms.
std::string WorkflowArgumentsError::debug() const {
  if (const auto* d = std::get_if<Decode>(&kind)) return "Decode(" + d->error.debug() + ")";
  return "MissingValue(" + debug_form::quoted(std::get<MissingValue>(kind).key) + ")";
}

}  // namespace trelvon::vm_value_python_convert_proto
