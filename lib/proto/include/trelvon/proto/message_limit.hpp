// The largest message, in bytes, either program sends or accepts on any of its gRPC streams
// (client calls, the worker bridge, in each direction), and the deepest nesting a message may
// have. Every check of a message's size uses the one number, every check of its nesting the
// other.
//
//   if (size > proto::max_message_bytes) ...    // the message cannot be sent
//   if (levels > proto::max_message_levels) ... // no decoder reads it
#pragma once

#include <cstddef>

namespace trelvon::proto {

inline constexpr std::size_t max_message_bytes = 26214400;  // 25 MiB

// The most embedded-message levels below the root message that a decoder reads: ours (decode.hpp)
// and the protobuf libraries of the clients and workers alike (a message at level 101 fails).
inline constexpr std::size_t max_message_levels = 100;

}  // namespace trelvon::proto
