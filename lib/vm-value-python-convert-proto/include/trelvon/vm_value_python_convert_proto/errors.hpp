// Errors of the protobuf value conversions.
//
//   ActionOutcomeError{ActionOutcomeError::Outcome{}}.message();
//     // "reading the action outcome's arms: the action result names no outcome"
//   WorkflowArgumentsError{WorkflowArgumentsError::MissingValue{"b"}}.message();
//     // "reading the workflow arguments: argument \"b\" carries no value"
//
// Outgoing conversions fail only with PendingPromiseError (vm-value-convert-core). Each error
// has a one-line message that ends with its cause's text, `causes()` (the chain, nearest
// first) and a debug form. Plain values; any thread.
#pragma once

#include <trelvon/proto/decode.hpp>
#include <trelvon/vm_value_convert_core/pending_promise_error.hpp>

#include <string>
#include <variant>
#include <vector>

namespace trelvon::vm_value_python_convert_proto {

using vm_value_convert_core::PendingPromiseError;

// An ActionOutcome whose `outcome` names neither a value nor an exception.
struct MissingOutcomeError {
  [[nodiscard]] std::string message() const { return "the action result names no outcome"; }
  [[nodiscard]] std::string debug() const { return "MissingOutcomeError"; }
  friend bool operator==(const MissingOutcomeError&, const MissingOutcomeError&) = default;
};

// Why the payload of an action result is not an action outcome.
struct ActionOutcomeError {
  // The payload does not decode as an ActionOutcome.
  struct Decode {
    proto::DecodeError error;
  };
  // It decodes, but names no outcome.
  struct Outcome {
    MissingOutcomeError error;
  };
  std::variant<Decode, Outcome> kind;

  // "decoding the action outcome: {}" | "reading the action outcome's arms: {}"
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  // Decode(DecodeError { ... }) | Outcome(MissingOutcomeError)
  [[nodiscard]] std::string debug() const;
};

// Why encoded workflow arguments cannot be turned into the entry function's inputs.
struct WorkflowArgumentsError {
  // The bytes do not decode as WorkflowArguments.
  struct Decode {
    proto::DecodeError error;
  };
  // The argument under `key` carries no value.
  struct MissingValue {
    std::string key;
  };
  std::variant<Decode, MissingValue> kind;

  // "decoding the workflow arguments: {}" | "reading the workflow arguments: argument "b"
  // carries no value" (the key quoted and escaped)
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  // Decode(DecodeError { ... }) | MissingValue("b")
  [[nodiscard]] std::string debug() const;
};

}  // namespace trelvon::vm_value_python_convert_proto
