// The call statuses the bridge's methods share.
#pragma once

#include <trelvon/grpc_frame/status.hpp>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace trelvon::bridge {

inline grpc_frame::Status memory_mode() {
  return {grpc_frame::StatusCode::failed_precondition, "bridge running in memory mode"};
}
inline grpc_frame::Status invalid(std::string text) {
  return {grpc_frame::StatusCode::invalid_argument, std::move(text)};
}
inline grpc_frame::Status internal(std::string text) {
  return {grpc_frame::StatusCode::internal, std::move(text)};
}
// The status of a failed store operation, for every method: a refused registration is the
// caller's error; a database that gave a statement up, could not be reached (a restart, a
// shutdown: the pool's `Outage` class, which names the database's host, port and name in the
// text) or lost the connection under it is unavailable for now, the texts saying whether anything
// was written; anything else is the bridge's error. `what` leads the text when given.
template <typename StoreError>
grpc_frame::Status store_failure(const StoreError& error, std::string_view what = {}) {
  std::string text = what.empty() ? error.text : fmt::format("{}: {}", what, error.text);
  if (error.refused) return invalid(std::move(text));
  using Outage = decltype(error.outage);
  switch (error.outage) {
    case Outage::gave_up:
      return {grpc_frame::StatusCode::unavailable,
              fmt::format("the database gave up waiting; nothing was written: {}", text)};
    case Outage::unreachable:
      return {grpc_frame::StatusCode::unavailable,
              fmt::format("the database cannot be reached; nothing was written: {}", text)};
    case Outage::lost:
      return {grpc_frame::StatusCode::unavailable,
              fmt::format("the database did not answer; whether anything was written is "
                          "unknown: {}",
                          text)};
    case Outage::none:
      break;
  }
  return internal(std::move(text));
}

}  // namespace trelvon::bridge
