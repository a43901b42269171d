// Writing a value's `Value` message straight from the value, without building the message:
// byte for byte what the generated class would encode for `Converter::try_convert`'s result.
//
//   EncodedSize size{UINT64_MAX, EncodedSize::Remember::all};
//   std::string out;
//   out.reserve(size.field(v));
//   if (auto w = append_field(out, 2, v, size); !w) ...   // PendingPromiseError: `out` is partial
//
// The lengths come from `size`, which must have no cap (the writer asks it about every
// container it writes; `Remember::all` makes that one walk). The writer recurses once per
// nesting level, like the converter.
#pragma once

#include <trelvon/vm_value/value.hpp>
#include <trelvon/vm_value_python_convert_proto/errors.hpp>
#include <trelvon/vm_value_python_convert_proto/size.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::vm_value_python_convert_proto::detail {

void append_varint(std::string& out, std::uint64_t n);
// The tag and length of a length-delimited field numbered 1 to 15.
void append_delimited_header(std::string& out, int field, std::uint64_t length);
// A string or bytes field numbered 1 to 15, left out when empty (proto3).
void append_text_field(std::string& out, int field, std::string_view text);

// `value`'s Value message as field `field` (1 to 15) of an enclosing message.
[[nodiscard]] tl::expected<void, PendingPromiseError> append_field(
    std::string& out, int field, const vm_value::ReadyValue& value, EncodedSize& size);

}  // namespace trelvon::vm_value_python_convert_proto::detail
