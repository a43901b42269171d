// Converter: workflow values to and from the protobuf `Value` messages.
//
//   Converter c;
//   auto v = c.try_convert(ReadyValue::from_int(1));   // expected<python_value::Value, ...>
//   ReadyValue back = Converter::to_ready(*v);         // incoming never fails
//
// Outgoing (ReadyValue -> Value): Int, Float, Bool, String and None become primitive values
// (None as null_value 0), List a list_value, Dict a dict_value in insertion order, Exception an
// exception_value; a pending promise anywhere fails the whole conversion with the first one met
// (depth-first, element order). Tuples and model objects are never produced.
// Incoming (Value -> ReadyValue): every message is accepted: an unset kind, a NaN or infinite
// double and any null_value number give None; tuples become lists; a model object becomes the
// Dict of its data (module and name dropped); an exception without details gets None details.
// Dict entries are taken in wire order, an absent value gives None, a repeated key replaces the
// earlier value and keeps its first position.
//
// Stateless; any thread. The generated message classes come from <trelvon/proto/python_value.pb.h>.
#pragma once

#include <trelvon/convert_core/try_convert.hpp>
#include <trelvon/proto/fwd.hpp>
#include <trelvon/vm_value/value.hpp>
#include <trelvon/vm_value_python_convert_proto/errors.hpp>

#include <tl/expected.hpp>

namespace trelvon::vm_value_python_convert_proto {

using vm_value::ReadyValue;
// An exception as it leaves or enters the engine in an outcome: its details are ready.
using OutcomeException = vm_runtime_exception::Exception<ReadyValue>;

class Converter {
 public:
  // Outgoing.
  [[nodiscard]] tl::expected<python_value::Value, PendingPromiseError> try_convert(
      const ReadyValue& value) const;
  [[nodiscard]] tl::expected<python_value::ExceptionValue, PendingPromiseError> try_convert(
      const OutcomeException& exception) const;

  // Incoming.
  [[nodiscard]] tl::expected<ReadyValue, convert_core::Infallible> try_convert(
      const python_value::Value& value) const {
    return to_ready(value);
  }
  // A DictValue gives a Dict.
  [[nodiscard]] tl::expected<ReadyValue, convert_core::Infallible> try_convert(
      const python_value::DictValue& dict) const {
    return to_ready(dict);
  }
  // The same incoming conversions without the result wrapper.
  [[nodiscard]] static ReadyValue to_ready(const python_value::Value& value);
  [[nodiscard]] static ReadyValue to_ready(const python_value::DictValue& dict);
  // An ExceptionValue as an outcome exception (absent details give None).
  [[nodiscard]] static OutcomeException to_exception(const python_value::ExceptionValue& exception);
};

}  // namespace trelvon::vm_value_python_convert_proto
