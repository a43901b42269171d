// gRPC statuses as the frame and the service implementations produce them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::grpc_frame {

// The gRPC status codes, with their numbers.
enum class StatusCode : std::uint8_t {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  already_exists = 6,
  permission_denied = 7,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
  unauthenticated = 16,
};

// "OK", "INVALID_ARGUMENT", ...
std::string_view status_code_name(StatusCode code);

// A code and a message text; the statuses of this system carry no metadata or details.
struct Status {
  StatusCode code = StatusCode::ok;
  std::string message;

  static Status ok() { return {}; }
  bool is_ok() const { return code == StatusCode::ok; }
  // "Status { code: NOT_FOUND, message: \"instance not found\" }"
  std::string debug() const;
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace trelvon::grpc_frame
