// The reflective core of the strict decoder (decode.hpp), for any protobuf message.
// Includes the protobuf runtime headers: include it only where messages are handled anyway.
#pragma once

#include <trelvon/proto/decode.hpp>

#include <google/protobuf/message.h>

namespace trelvon::proto {

// Clears `out` and decodes `bytes` into it. On failure `out` holds a partial message that
// the caller must discard.
[[nodiscard]] tl::expected<void, DecodeError> decode_into(std::string_view bytes,
                                                          google::protobuf::Message& out);

}  // namespace trelvon::proto
