// The largest message, in bytes, either program sends or accepts on any of its gRPC streams
// (client calls, the worker bridge, in each direction). Every check of a message's size uses
// this one number.
//
//   if (size > proto::max_message_bytes) ...   // the message cannot be sent
#pragma once

#include <cstddef>

namespace trelvon::proto {

inline constexpr std::size_t max_message_bytes = 26214400;  // 25 MiB

}  // namespace trelvon::proto
