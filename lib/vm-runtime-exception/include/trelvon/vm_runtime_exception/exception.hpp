// Exception: a workflow exception, generic over its details.
//
//   Exception<PromiseValue> inside_vm{"TypeError", PromiseValue{ReadyValue::from_string("m")}};
//   Exception<ReadyValue> in_an_outcome{"ValueError", ReadyValue::none()};
//   msgpack::encode(in_an_outcome);   // 92 aa "ValueError" a4 "None"
//
// Inside the VM the details are a PromiseValue (and may be pending); in action and workflow
// outcomes they are a ReadyValue. Copy and equality are field by field. Stored form: an array
// of two, the type name as a string and the details in their own stored form; the reader also
// takes a map keyed "type_id" and "details". Plain value; any thread.
#pragma once

#include <trelvon/debug_form/debug_form.hpp>
#include <trelvon/msgpack/codec.hpp>

#include <string>

namespace trelvon::vm_runtime_exception {

template <typename Details>
struct Exception {
  std::string type_id;
  Details details;

  // Exception { type_id: "TypeError", details: <the details' debug form> }
  [[nodiscard]] std::string debug() const {
    std::string out = "Exception { type_id: ";
    debug_form::append_quoted(out, type_id);
    out += ", details: ";
    out += details.debug();
    out += " }";
    return out;
  }
  friend bool operator==(const Exception&, const Exception&) = default;
};

}  // namespace trelvon::vm_runtime_exception

namespace trelvon::msgpack {
template <typename D>
struct Codec<vm_runtime_exception::Exception<D>> : RecordCodec<vm_runtime_exception::Exception<D>> {
  using T = vm_runtime_exception::Exception<D>;
  static constexpr RecordText text{"struct Exception", "struct Exception with 2 elements"};
  static constexpr std::array fields{field<&T::type_id>("type_id"), field<&T::details>("details")};
};
}  // namespace trelvon::msgpack
