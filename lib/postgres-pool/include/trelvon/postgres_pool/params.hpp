// Params: statement parameters in PostgreSQL's binary format, scalars and one-dimensional
// arrays (`uuid[]`, `bigint[]`, `bytea[]`, `text[]`, `timestamptz[]`, `boolean[]`).
//
//   Params p;
//   p.add_uuid_array(ids).add_int8_array(numbers).add_int8(limit);
//   conn.query(sql, p);
//
// Parallel arrays fed to one UNNEST must have the same length (UNNEST pads shorter arrays
// with NULL without a word): check them with `check_parallel` before binding.
#pragma once

#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/postgres_pool/types.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::postgres_pool {

using Bytes = std::vector<std::uint8_t>;

class Params {
 public:
  Params& add_uuid(const Uuid& v);
  Params& add_int8(std::int64_t v);
  Params& add_bool(bool v);
  Params& add_float8(double v);
  Params& add_text(std::string_view v);
  // A JSON text bound as `jsonb` (binary format: version 1, then the text).
  Params& add_jsonb(std::string_view json_text);
  Params& add_bytea(std::span<const std::uint8_t> v);
  Params& add_timestamptz(UtcMicros v);
  Params& add_null(std::uint32_t type_oid);

  Params& add_uuid_array(std::span<const Uuid> v);
  Params& add_int8_array(std::span<const std::int64_t> v);
  Params& add_bool_array(const std::vector<bool>& v);
  Params& add_text_array(std::span<const std::string> v);
  Params& add_timestamptz_array(std::span<const UtcMicros> v);
  // Elements are borrowed spans (null = SQL NULL); the bytes are copied.
  Params& add_bytea_array(std::span<const std::optional<std::span<const std::uint8_t>>> v);

  std::size_t size() const { return values_.size(); }

  // For the statement runner.
  const std::vector<std::uint32_t>& types() const { return types_; }
  const std::vector<std::string>& values() const { return values_; }
  const std::vector<bool>& nulls() const { return nulls_; }

 private:
  Params& push(std::uint32_t oid, std::string value, bool null = false);
  std::vector<std::uint32_t> types_;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
};

// Fails with an `encode` error unless every length equals the first.
[[nodiscard]] tl::expected<void, Error> check_parallel(std::initializer_list<std::size_t> lengths);

namespace oid {
inline constexpr std::uint32_t boolean = 16, bytea = 17, int8 = 20, text = 25, float8 = 701,
                               uuid = 2950, timestamptz = 1184, jsonb = 3802, boolean_array = 1000,
                               bytea_array = 1001, text_array = 1009, int8_array = 1016,
                               timestamptz_array = 1185, uuid_array = 2951;
}  // namespace oid

}  // namespace trelvon::postgres_pool
