// The strict protobuf decoder: every message of our three packages is decoded through it
// (never through the generated ParseFromString, which gives no error path).
//
//   auto request = trelvon::proto::decode<trelvon::messages::ActionResult>(bytes);
//   if (!request) log(request.error().message());
//   // "failed to decode Protobuf message: WorkflowRegistration.ir:
//   //  RegisterWorkflowRequest.registration: buffer underflow"
//
// Rules (proto3): unknown field numbers are skipped by wire type; a listed field with another
// wire type fails; scalars and strings take the last occurrence, embedded messages merge,
// repeated fields append, a oneof keeps the last member (the same member merges); absent
// messages and optional fields stay absent; strings must be valid UTF-8; at most 100 levels
// of embedded messages below the root (also for skipped groups). A failure discards the
// partial message.
//
// `decode<T>` is instantiated for the messages that are roots of a decode in this system
// (list in src/decode_roots.cpp); any other message goes through `decode_into`
// (decode_message.hpp), which works over protobuf reflection for every message.
//
// Pure functions: no shared state, any thread.
#pragma once

#include <trelvon/proto/message_limit.hpp>

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace trelvon::proto {

// One level of the path to the failing field: the message's name and the field's name (the
// oneof's name for a oneof member; the list field for a list element).
struct PathEntry {
  std::string message;
  std::string field;
  friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

class DecodeError {
 public:
  DecodeError() = default;
  explicit DecodeError(std::string reason) : reason_(std::move(reason)) {}

  // The cause alone: "buffer underflow", "invalid varint", "recursion limit reached", ...
  const std::string& reason() const { return reason_; }
  // Innermost first; empty for a failure at the root outside any field.
  const std::vector<PathEntry>& path() const { return path_; }
  void push(std::string message, std::string field) {
    path_.push_back({std::move(message), std::move(field)});
  }

  // "failed to decode Protobuf message: " + "Msg.field: " per entry + reason
  std::string message() const;
  // DecodeError { reason: "...", path: [Msg.field, ...] }
  std::string debug() const;

 private:
  std::string reason_;
  std::vector<PathEntry> path_;
};

// The maximum number of embedded-message levels below the root.
inline constexpr int recursion_limit = static_cast<int>(max_message_levels);

template <typename T>
[[nodiscard]] tl::expected<T, DecodeError> decode(std::string_view bytes);

}  // namespace trelvon::proto
