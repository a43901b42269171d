#include <trelvon/vm_value_python_convert_proto/size.hpp>

namespace trelvon::vm_value_python_convert_proto {

namespace {

std::uint64_t zigzag(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}

// A string field numbered 1 to 15 as proto3 writes it: nothing when empty.
std::uint64_t string_field(std::string_view text) {
  return text.empty() ? 0 : delimited_field_bytes(text.size());
}

}  // namespace

std::uint64_t EncodedSize::value(const vm_value::ReadyValue& value) {
  return capped(body(value));
}

std::uint64_t EncodedSize::element(const vm_value::PromiseValue& element) {
  // A pending promise: an empty Value (the converter refuses it).
  return element.is_pending() ? 0 : body(element.ready());
}

// The Value's body: its one oneof field (numbered 1 to 6), whose own body is the primitive or
// container message. Containers add up their elements' fields, stopping once past the cap.
std::uint64_t EncodedSize::body(const vm_value::ReadyValue& value) {
  using Kind = vm_value::ReadyValue::Kind;
  switch (value.kind()) {
    case Kind::Int:
      return capped(delimited_field_bytes(1 + varint_bytes(zigzag(value.as_int()))));
    case Kind::Float:
      return capped(delimited_field_bytes(1 + 8));
    case Kind::Bool:
    case Kind::None:  // null_value 0: written, being a oneof member
      return capped(delimited_field_bytes(1 + 1));
    case Kind::String:
      // string_value is a oneof member: written even when empty.
      return capped(delimited_field_bytes(delimited_field_bytes(value.as_string().size())));
    case Kind::List:
    case Kind::Dict:
    case Kind::Exception:
      break;
  }
  const bool shared = value.shares_payload();
  if (shared) {
    if (auto it = measured_.find(value.payload_identity()); it != measured_.end()) {
      return it->second;
    }
  }
  std::uint64_t inner = 0;
  switch (value.kind()) {
    case Kind::List:
      for (const auto& item : value.as_list()) {
        inner = add_bytes(inner, delimited_field_bytes(element(item)));
        if (over(inner)) return over_cap();
      }
      break;
    case Kind::Dict:
      for (const auto& entry : value.as_dict().entries()) {
        // DictEntry: key (field 1, omitted when empty), value (field 2, always set).
        const std::uint64_t e =
            add_bytes(string_field(entry.key), delimited_field_bytes(element(entry.value)));
        inner = add_bytes(inner, delimited_field_bytes(e));
        if (over(inner)) return over_cap();
      }
      break;
    default: {
      // ExceptionValue: type_id (field 1, omitted when empty), details (field 2, always set).
      const auto& e = value.as_exception();
      inner = add_bytes(string_field(e.type_id), delimited_field_bytes(element(e.details)));
      break;
    }
  }
  const std::uint64_t out = capped(delimited_field_bytes(inner));
  if (shared && !over(out)) measured_.emplace(value.payload_identity(), out);
  return out;
}

}  // namespace trelvon::vm_value_python_convert_proto
