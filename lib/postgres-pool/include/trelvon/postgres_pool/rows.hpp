// Rows: the binary result of one statement, decoded by column name.
//
//   auto rows = conn.query(sql, params);
//   auto vm = rows->column("vm_id", oid::uuid);        // fails when missing or of another type
//   for (std::size_t i = 0; i < rows->size(); ++i) { auto id = rows->uuid(i, *vm); ... }
//
// Getters fail with a `decode` error on NULL (use the `opt_` forms where NULL is allowed).
// Not thread-safe; owns the libpq result.
#pragma once

#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/postgres_pool/params.hpp>
#include <trelvon/postgres_pool/types.hpp>

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace trelvon::postgres_pool {

struct Column {
  int index = 0;
  std::string name;
};

class Rows {
 public:
  Rows() = default;
  // Takes ownership of a libpq result (a PGresult*).
  explicit Rows(void* result);

  std::size_t size() const;
  // Rows affected, for statements without RETURNING.
  std::uint64_t affected() const;

  [[nodiscard]] tl::expected<Column, Error> column(std::string_view name,
                                                   std::uint32_t type_oid) const;

  [[nodiscard]] tl::expected<Uuid, Error> uuid(std::size_t row, const Column& c) const;
  [[nodiscard]] tl::expected<std::optional<Uuid>, Error> opt_uuid(std::size_t row,
                                                                  const Column& c) const;
  [[nodiscard]] tl::expected<std::int64_t, Error> int8(std::size_t row, const Column& c) const;
  [[nodiscard]] tl::expected<double, Error> float8(std::size_t row, const Column& c) const;
  [[nodiscard]] tl::expected<bool, Error> boolean(std::size_t row, const Column& c) const;
  [[nodiscard]] tl::expected<Bytes, Error> bytea(std::size_t row, const Column& c) const;
  [[nodiscard]] tl::expected<std::optional<Bytes>, Error> opt_bytea(std::size_t row,
                                                                    const Column& c) const;
  [[nodiscard]] tl::expected<std::string, Error> text(std::size_t row, const Column& c) const;
  [[nodiscard]] tl::expected<std::optional<std::string>, Error> opt_text(std::size_t row,
                                                                         const Column& c) const;
  // A `jsonb` column's JSON text (the binary format's version byte removed).
  [[nodiscard]] tl::expected<std::string, Error> jsonb(std::size_t row, const Column& c) const;
  [[nodiscard]] tl::expected<UtcMicros, Error> timestamptz(std::size_t row, const Column& c) const;
  [[nodiscard]] tl::expected<std::optional<UtcMicros>, Error> opt_timestamptz(
      std::size_t row, const Column& c) const;
  // A one-dimensional `bigint[]` (an empty array reads as empty); a NULL element fails.
  [[nodiscard]] tl::expected<std::vector<std::int64_t>, Error> int8_array(std::size_t row,
                                                                          const Column& c) const;

 private:
  [[nodiscard]] tl::expected<std::string_view, Error> raw(std::size_t row, const Column& c,
                                                          std::size_t expected_len) const;
  bool is_null(std::size_t row, const Column& c) const;
  std::shared_ptr<void> result_;
};

}  // namespace trelvon::postgres_pool
