// UUID identifiers: InstanceId, WorkflowVersionId, ExecutionId and NodeId.
//
//   auto id = InstanceId::new_uuid_v7();                  // time-ordered, version 7, never nil
//   auto node = NodeId::new_uuid_v4();                    // random, version 4, never nil
//   auto parsed = InstanceId::from_str("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3");
//   parsed->to_string();   // "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3"
//   parsed->debug();       // "InstanceId(0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3)"
//
// An identifier is a 128-bit UUID that is never nil: every way of making one from outside data
// (text, the 16 bytes of a database column, correlation metadata) refuses the nil UUID. The four
// types are distinct. Plain values: copied, compared, ordered and hashed by value; any thread.
#pragma once

#include <trelvon/action_runtime_metadata_codec/codec.hpp>

#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trelvon::ids {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // 122 random bits from the operating system's random source, version 4, variant 10.
  [[nodiscard]] static Uuid new_v4();
  // The milliseconds since the Unix epoch (48 bits, big-endian) of `now`, then 74 random bits
  // from the operating system's random source; version 7, variant 10. Ids made in a later
  // millisecond compare greater, in this class's order and in PostgreSQL's uuid order (both
  // compare the bytes), so rows keyed by them are inserted at the right edge of their indexes
  // rather than on pages spread over the whole index.
  [[nodiscard]] static Uuid new_v7(std::chrono::system_clock::time_point now);
  [[nodiscard]] static Uuid new_v7() { return new_v7(std::chrono::system_clock::now()); }

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  [[nodiscard]] bool is_nil() const;
  // Lower-case hyphenated form, 36 characters.
  [[nodiscard]] std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// Malformed UUID text.
struct UuidParseError {
  std::string
      text;  // what is wrong, e.g. "invalid length: expected 32, 36, 38 or 45 characters, found 35"
  [[nodiscard]] std::string message() const { return text; }
  [[nodiscard]] std::string debug() const;
};

// Accepts 32 hexadecimal digits, the hyphenated 36-character form, the hyphenated form in braces
// and urn:uuid: followed by the hyphenated form; digits in either case. The nil UUID is accepted
// here (identifiers refuse it).
[[nodiscard]] tl::expected<Uuid, UuidParseError> parse_uuid(std::string_view text);

struct NilUuidError {
  [[nodiscard]] std::string message() const { return "nil uuid is not allowed in IDs"; }
  [[nodiscard]] std::string debug() const { return "NilUuidError"; }
};

// Why text is not an identifier: malformed, or the nil UUID.
struct IdParseError {
  std::variant<UuidParseError, NilUuidError> kind;
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
};

// Why correlation metadata bytes are not an identifier.
enum class IdDecodeError : std::uint8_t {
  TooShort,  // "not enough bytes to decode id"
  NilUuid,   // "nil uuid is not a valid id"
};
[[nodiscard]] std::string_view message(IdDecodeError e);
[[nodiscard]] std::string_view debug(IdDecodeError e);  // "TooShort" | "NilUuid"

template <typename Tag>
class Id {
 public:
  [[nodiscard]] static Id new_uuid_v4() { return Id(Uuid::new_v4()); }
  [[nodiscard]] static Id new_uuid_v7() { return Id(Uuid::new_v7()); }

  [[nodiscard]] static tl::expected<Id, NilUuidError> from_uuid(const Uuid& uuid) {
    if (uuid.is_nil()) return tl::unexpected(NilUuidError{});
    return Id(uuid);
  }
  // The 16 bytes of a PostgreSQL uuid column, in canonical order.
  [[nodiscard]] static tl::expected<Id, NilUuidError> from_bytes(const Uuid::Bytes& bytes) {
    return from_uuid(Uuid(bytes));
  }
  [[nodiscard]] static tl::expected<Id, IdParseError> from_str(std::string_view text) {
    auto uuid = parse_uuid(text);
    if (!uuid) return tl::unexpected(IdParseError{std::move(uuid.error())});
    if (uuid->is_nil()) return tl::unexpected(IdParseError{NilUuidError{}});
    return Id(*uuid);
  }

  [[nodiscard]] const Uuid& uuid() const { return uuid_; }
  // The 16 bytes for a PostgreSQL uuid parameter.
  [[nodiscard]] const Uuid::Bytes& bytes() const { return uuid_.bytes(); }
  [[nodiscard]] std::string to_string() const { return uuid_.to_string(); }
  // The type name with the display form in parentheses: InstanceId(0a1b...).
  [[nodiscard]] std::string debug() const {
    return std::string(Tag::name) + "(" + uuid_.to_string() + ")";
  }

  // Correlation metadata: the 16 bytes in canonical order.
  void encode(std::vector<std::uint8_t>& out) const requires Tag::metadata {
    out.insert(out.end(), uuid_.bytes().begin(), uuid_.bytes().end());
  }
  // Fewer than 16 bytes: TooShort, the cursor untouched. 16 zero bytes: NilUuid, the cursor
  // advanced past them.
  [[nodiscard]] static tl::expected<Id, IdDecodeError> decode(
      action_runtime_metadata_codec::ByteCursor& cursor) requires Tag::metadata {
    if (cursor.remaining() < 16) return tl::unexpected(IdDecodeError::TooShort);
    Uuid::Bytes bytes;
    const auto taken = cursor.take(16);
    std::copy(taken.begin(), taken.end(), bytes.begin());
    const Uuid uuid(bytes);
    if (uuid.is_nil()) return tl::unexpected(IdDecodeError::NilUuid);
    return Id(uuid);
  }

  friend auto operator<=>(const Id&, const Id&) = default;

 private:
  explicit Id(const Uuid& uuid) : uuid_(uuid) {}
  Uuid uuid_;
};

struct InstanceTag {
  static constexpr std::string_view name = "InstanceId";
  static constexpr bool metadata = true;
};
struct WorkflowVersionTag {
  static constexpr std::string_view name = "WorkflowVersionId";
  static constexpr bool metadata = true;
};
struct ExecutionTag {
  static constexpr std::string_view name = "ExecutionId";
  static constexpr bool metadata = true;
};
struct NodeTag {
  static constexpr std::string_view name = "NodeId";
  static constexpr bool metadata = false;
};

// One workflow run (one VM instance); new ones are version 7: the tables keyed by `vm_id` take
// their inserts in time order.
using InstanceId = Id<InstanceTag>;
using WorkflowVersionId = Id<WorkflowVersionTag>;  // one stored executable
using ExecutionId = Id<ExecutionTag>;
using NodeId = Id<NodeTag>;  // one running node process, new at each start

}  // namespace trelvon::ids

template <typename Tag>
struct std::hash<trelvon::ids::Id<Tag>> {
  std::size_t operator()(const trelvon::ids::Id<Tag>& id) const noexcept {
    const auto& b = id.bytes();
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    for (int k = 0; k < 8; ++k) hi = (hi << 8) | b[k];
    for (int k = 8; k < 16; ++k) lo = (lo << 8) | b[k];
    return std::hash<std::uint64_t>{}(hi ^ (lo * 0x9e3779b97f4a7c15ull));
  }
};
