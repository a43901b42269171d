/*
 * Converts between engine values and the protobuf Value messages by recursing over both trees.
 * Outgoing, the fill functions write straight into the message they are given and pass the first
 * pending promise's error up through each level to try_convert, which then drops the partial
 * message. Incoming, to_ready and its helpers build new values bottom up and have no failure path,
 * since whatever has no counterpart becomes None.
 */
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/vm_value_python_convert_proto/value.hpp>

#include <cmath>

namespace trelvon::vm_value_python_convert_proto {

namespace {

namespace pv = python_value;
using vm_value::Dict;
using vm_value::PromiseValue;

using Filled = tl::expected<void, PendingPromiseError>;

// Declared ahead because containers recurse: this overload reaches the PromiseValue one for each
// element, which calls back here.
Filled fill(const ReadyValue& value, pv::Value& out);

// The place where a pending promise is detected; its id goes into the error, and every container
// passes its elements through here.
Filled fill(const PromiseValue& element, pv::Value& out) {
  if (element.is_pending()) return tl::unexpected(PendingPromiseError{element.pending_id()});
  return fill(element.ready(), out);
}

// A template because details come in two types: a ReadyValue in an outcome exception, a
// PromiseValue in an exception nested inside a value. Overloading on fill picks the right path.
template <typename Details>
Filled fill_exception(const vm_runtime_exception::Exception<Details>& e, pv::ExceptionValue& out) {
  out.set_type_id(e.type_id);
  return fill(e.details, *out.mutable_details());
}

// On failure `out` is left partly written, so a caller must discard it.
Filled fill(const ReadyValue& value, pv::Value& out) {
  switch (value.kind()) {
    case ReadyValue::Kind::Int:
      out.mutable_primitive_value()->set_int_value(value.as_int());
      return {};
    case ReadyValue::Kind::Float:
      out.mutable_primitive_value()->set_double_value(value.as_float());
      return {};
    case ReadyValue::Kind::Bool:
      out.mutable_primitive_value()->set_bool_value(value.as_bool());
      return {};
    case ReadyValue::Kind::String:
      out.mutable_primitive_value()->set_string_value(value.as_string());
      return {};
    case ReadyValue::Kind::None:
      // Setting a oneof member selects it even when its value is 0, so None stays distinct from a
      // Value with no kind set.
      out.mutable_primitive_value()->set_null_value(pv::NULL_VALUE);
      return {};
    case ReadyValue::Kind::List: {
      const auto& list = value.as_list();
      // Taking the mutable list selects the list arm even when there are no elements, so an empty
      // list does not turn into an unset kind. The dict case relies on the same effect.
      auto* items = out.mutable_list_value()->mutable_items();
      items->Reserve(static_cast<int>(list.size()));
      for (const PromiseValue& element : list) {
        if (auto r = fill(element, *items->Add()); !r) return r;
      }
      return {};
    }
    case ReadyValue::Kind::Dict: {
      const auto& entries = value.as_dict().entries();
      auto* out_entries = out.mutable_dict_value()->mutable_entries();
      out_entries->Reserve(static_cast<int>(entries.size()));
      for (const Dict::Entry& entry : entries) {
        pv::DictEntry* e = out_entries->Add();
        e->set_key(entry.key);
        // Entries already added stay in the message when this fails; the error return is what
        // marks it unusable.
        if (auto r = fill(entry.value, *e->mutable_value()); !r) return r;
      }
      return {};
    }
    case ReadyValue::Kind::Exception:
      return fill_exception(value.as_exception(), *out.mutable_exception_value());
  }
  return {};
}

ReadyValue from_primitive(const pv::PrimitiveValue& p) {
  switch (p.kind_case()) {
    case pv::PrimitiveValue::kStringValue:
      return ReadyValue::from_string(p.string_value());
    case pv::PrimitiveValue::kDoubleValue:
      // A Float is never NaN nor infinite; such a double reads as None.
      if (!std::isfinite(p.double_value())) return ReadyValue::none();
      return ReadyValue::from_float(p.double_value());
    case pv::PrimitiveValue::kIntValue:
      return ReadyValue::from_int(p.int_value());
    case pv::PrimitiveValue::kBoolValue:
      return ReadyValue::from_bool(p.bool_value());
    // The number in null_value is not looked at: any of them, like a missing kind, falls through
    // to None.
    case pv::PrimitiveValue::kNullValue:
    case pv::PrimitiveValue::KIND_NOT_SET:
      break;
  }
  return ReadyValue::none();
}

// Serves lists and tuples alike, so a tuple sent in goes back out as a list.
ReadyValue from_items(const google::protobuf::RepeatedPtrField<pv::Value>& items) {
  vm_value::List list;
  list.reserve(static_cast<std::size_t>(items.size()));
  for (const pv::Value& item : items) list.emplace_back(Converter::to_ready(item));
  return ReadyValue::from_list(std::move(list));
}

}  // namespace

tl::expected<pv::Value, PendingPromiseError> Converter::try_convert(const ReadyValue& value) const {
  pv::Value out;
  if (auto r = fill(value, out); !r) return tl::unexpected(r.error());
  return out;
}

tl::expected<pv::ExceptionValue, PendingPromiseError> Converter::try_convert(
    const OutcomeException& exception) const {
  pv::ExceptionValue out;
  if (auto r = fill_exception(exception, out); !r) return tl::unexpected(r.error());
  return out;
}

ReadyValue Converter::to_ready(const pv::Value& value) {
  switch (value.kind_case()) {
    case pv::Value::kPrimitiveValue:
      return from_primitive(value.primitive_value());
    case pv::Value::kBaseModelValue:
      // The model's class is dropped; its data is the value. Absent data gives an empty Dict.
      return to_ready(value.base_model_value().data());
    case pv::Value::kExceptionValue: {
      // The outcome form holds ready details, while an exception inside a value holds a
      // PromiseValue, so the details are wrapped again here.
      OutcomeException e = to_exception(value.exception_value());
      return ReadyValue::from_exception(
          vm_value::Exception{std::move(e.type_id), PromiseValue{std::move(e.details)}});
    }
    case pv::Value::kListValue:
      return from_items(value.list_value().items());
    case pv::Value::kTupleValue:
      return from_items(value.tuple_value().items());
    case pv::Value::kDictValue:
      return to_ready(value.dict_value());
    case pv::Value::KIND_NOT_SET:
      break;
  }
  return ReadyValue::none();
}

ReadyValue Converter::to_ready(const pv::DictValue& dict) {
  // Entries a=1, b=2, a=3 give a=3, b=2 in that order. The reserved size counts repeated keys too,
  // so it is an upper bound.
  Dict out;
  out.reserve(static_cast<std::size_t>(dict.entries_size()));
  for (const pv::DictEntry& entry : dict.entries()) {
    // An absent value gives None; a repeated key replaces the value and keeps its position.
    out.insert_or_assign(entry.key(), PromiseValue{entry.has_value() ? to_ready(entry.value())
                                                                     : ReadyValue::none()});
  }
  return ReadyValue::from_dict(std::move(out));
}

// Also used by to_ready for exceptions nested in a value, so both routes treat absent details
// alike.
OutcomeException Converter::to_exception(const pv::ExceptionValue& exception) {
  return OutcomeException{exception.type_id(), exception.has_details()
                                                   ? to_ready(exception.details())
                                                   : ReadyValue::none()};
}

}  // namespace trelvon::vm_value_python_convert_proto
