// What became of an action call: its outcome (the value it returned or the exception it raised),
// or its loss; and the completion that carries either back with the call's metadata.
//
//   ActionCallOutcome<ReadyValue> ok{ReadyValue::from_int(7)};
//   msgpack::encode(ok);                                  // 81 a5 "Value" 81 a3 "Int" 07
//   ActionCallLossError lost{ActionCallStage::Unknown};   // 91 a7 "Unknown"
//   ActionCallResult<ReadyValue> stored{lost};            // 81 a3 "Err" 91 a7 "Unknown"
//
// Plain values; moved between threads.
#pragma once

#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_runtime_exception/exception.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace trelvon::action_runtime_core {

// The outcome of an action that ran: its return value, or the exception it raised (the Python
// exception's type name, details of the value type).
template <typename Value>
struct ActionCallOutcome {
  std::variant<Value, vm_runtime_exception::Exception<Value>> outcome;

  // Value(<value>) or Exception(Exception { type_id: "...", details: <value> })
  [[nodiscard]] std::string debug() const {
    if (const auto* v = std::get_if<0>(&outcome)) return "Value(" + v->debug() + ")";
    return "Exception(" + std::get_if<1>(&outcome)->debug() + ")";
  }
  friend bool operator==(const ActionCallOutcome&, const ActionCallOutcome&) = default;
};

enum class ActionCallStage : std::uint8_t {
  NotStarted,  // lost before it started
  Unknown,     // lost at a point after which the action may or may not have run
};
inline constexpr std::array<std::string_view, 2> action_call_stage_names{"NotStarted", "Unknown"};

// The call was lost.
struct ActionCallLossError {
  ActionCallStage stage = ActionCallStage::NotStarted;

  [[nodiscard]] std::string debug() const {
    return "ActionCallLossError { stage: " +
           std::string(action_call_stage_names[static_cast<std::size_t>(stage)]) + " }";
  }
  friend bool operator==(const ActionCallLossError&, const ActionCallLossError&) = default;
};

// The loss type of runs whose calls are never lost (the bridge's in-memory runs): no value of it
// can be made, so a completion of such a run always holds an outcome.
struct NeverLost {
  NeverLost() = delete;
  friend bool operator==(const NeverLost&, const NeverLost&) = default;
};

// One finished call: the request's metadata as it came back, and what became of the call.
template <typename Metadata, typename Value, typename LossError>
struct ActionCallCompletion {
  Metadata metadata;
  std::variant<ActionCallOutcome<Value>, LossError> result;

  friend bool operator==(const ActionCallCompletion&, const ActionCallCompletion&) = default;
};

// The durable completion result: Ok with the outcome, or Err with the loss.
template <typename Value>
struct ActionCallResult {
  std::variant<ActionCallOutcome<Value>, ActionCallLossError> result;
  friend bool operator==(const ActionCallResult&, const ActionCallResult&) = default;
};

}  // namespace trelvon::action_runtime_core

namespace trelvon::msgpack {

template <typename V>
struct Codec<action_runtime_core::ActionCallOutcome<V>>
    : EnumCodec<action_runtime_core::ActionCallOutcome<V>> {
  using T = action_runtime_core::ActionCallOutcome<V>;
  static constexpr std::string_view expecting = "enum ActionCallOutcome";
  static constexpr std::array<VariantDesc<T>, 2> variants{{
      {"Value", Shape::newtype,
       [](Reader& r) -> Result<T> {
         auto v = Codec<V>::read(r);
         if (!v) return tl::unexpected(std::move(v.error()));
         return T{std::move(*v)};
       }},
      {"Exception", Shape::newtype,
       [](Reader& r) -> Result<T> {
         auto e = Codec<vm_runtime_exception::Exception<V>>::read(r);
         if (!e) return tl::unexpected(std::move(e.error()));
         return T{std::move(*e)};
       }},
  }};
  static void write(Writer& w, const T& v) { write_variant(w, v.outcome, variants); }
};

template <>
struct Codec<action_runtime_core::ActionCallStage>
    : UnitEnumCodec<action_runtime_core::ActionCallStage> {
  static constexpr std::string_view expecting = "enum ActionCallStage";
  static constexpr const auto& names = action_runtime_core::action_call_stage_names;
};

template <>
struct Codec<action_runtime_core::ActionCallLossError>
    : RecordCodec<action_runtime_core::ActionCallLossError> {
  using T = action_runtime_core::ActionCallLossError;
  static constexpr RecordText text{"struct ActionCallLossError",
                                   "struct ActionCallLossError with 1 element"};
  static constexpr std::array fields{field<&T::stage>("stage")};
};

template <typename V>
struct Codec<action_runtime_core::ActionCallResult<V>>
    : EnumCodec<action_runtime_core::ActionCallResult<V>> {
  using T = action_runtime_core::ActionCallResult<V>;
  static constexpr std::string_view expecting = "enum Result";
  static constexpr std::array<VariantDesc<T>, 2> variants{{
      {"Ok", Shape::newtype,
       [](Reader& r) -> Result<T> {
         auto v = Codec<action_runtime_core::ActionCallOutcome<V>>::read(r);
         if (!v) return tl::unexpected(std::move(v.error()));
         return T{std::move(*v)};
       }},
      {"Err", Shape::newtype,
       [](Reader& r) -> Result<T> {
         auto e = Codec<action_runtime_core::ActionCallLossError>::read(r);
         if (!e) return tl::unexpected(std::move(e.error()));
         return T{std::move(*e)};
       }},
  }};
  static void write(Writer& w, const T& v) { write_variant(w, v.result, variants); }
};

}  // namespace trelvon::msgpack
