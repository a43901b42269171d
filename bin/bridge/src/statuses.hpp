// The call statuses the bridge's methods share.
#pragma once

#include <trelvon/grpc_frame/status.hpp>

#include <string>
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
// A refused registration is the caller's error; anything else the bridge's.
template <typename StoreError>
grpc_frame::Status store_failure(const StoreError& error) {
  return error.refused ? invalid(error.text) : internal(error.text);
}

}  // namespace trelvon::bridge
