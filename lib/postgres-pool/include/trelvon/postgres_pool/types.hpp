// Value types bound to and read from PostgreSQL: a raw UUID and a UTC instant in microseconds.
//
// `Uuid` is the one place where 16-byte identifiers meet the database; identifier types of
// other components convert to and from it.
#pragma once

#include <trelvon/timestamp/timestamp.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace trelvon::postgres_pool {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

  // Lower-case hyphenated form, "01234567-89ab-cdef-0123-456789abcdef".
  std::string to_string() const;
};

// An instant as microseconds since 1970-01-01T00:00:00Z.
using UtcMicros = timestamp::UtcMicros;

}  // namespace trelvon::postgres_pool
