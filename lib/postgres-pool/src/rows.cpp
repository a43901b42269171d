#include <trelvon/postgres_pool/rows.hpp>

#include <fmt/format.h>
#include <libpq-fe.h>

#include <bit>
#include <cstdlib>

namespace trelvon::postgres_pool {
namespace {

constexpr std::int64_t pg_epoch_offset = 946'684'800'000'000;

PGresult* res(const std::shared_ptr<void>& p) {
  return static_cast<PGresult*>(p.get());
}

std::uint64_t get_be(std::string_view b) {
  std::uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

}  // namespace

Rows::Rows(void* result) : result_(result, [](void* p) { PQclear(static_cast<PGresult*>(p)); }) {}

std::size_t Rows::size() const {
  return result_ ? static_cast<std::size_t>(PQntuples(res(result_))) : 0;
}

std::uint64_t Rows::affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(res(result_));
  return (n == nullptr || *n == '\0') ? 0 : std::strtoull(n, nullptr, 10);
}

tl::expected<Column, Error> Rows::column(std::string_view name, std::uint32_t type_oid) const {
  if (!result_) return tl::unexpected(Error::decode(fmt::format("no column {}", name)));
  // Quoted, so that PQfnumber matches the name exactly.
  std::string quoted = fmt::format("\"{}\"", name);
  int index = PQfnumber(res(result_), quoted.c_str());
  if (index < 0) return tl::unexpected(Error::decode(fmt::format("no column {}", name)));
  Oid actual = PQftype(res(result_), index);
  if (actual != type_oid) {
    return tl::unexpected(Error::decode(
        fmt::format("column {} has type oid {}, expected {}", name, actual, type_oid)));
  }
  return Column{index, std::string(name)};
}

bool Rows::is_null(std::size_t row, const Column& c) const {
  return PQgetisnull(res(result_), static_cast<int>(row), c.index) != 0;
}

tl::expected<std::string_view, Error> Rows::raw(std::size_t row, const Column& c,
                                                std::size_t expected_len) const {
  if (row >= size()) return tl::unexpected(Error::decode(fmt::format("no row {}", row)));
  if (is_null(row, c)) {
    return tl::unexpected(Error::decode(fmt::format("column {} is NULL in row {}", c.name, row)));
  }
  const char* data = PQgetvalue(res(result_), static_cast<int>(row), c.index);
  auto len = static_cast<std::size_t>(PQgetlength(res(result_), static_cast<int>(row), c.index));
  if (expected_len != 0 && len != expected_len) {
    return tl::unexpected(Error::decode(
        fmt::format("column {} holds {} bytes, expected {}", c.name, len, expected_len)));
  }
  return std::string_view(data, len);
}

tl::expected<Uuid, Error> Rows::uuid(std::size_t row, const Column& c) const {
  return raw(row, c, 16).map([](std::string_view b) {
    Uuid::Bytes bytes;
    std::copy(b.begin(), b.end(), bytes.begin());
    return Uuid(bytes);
  });
}

tl::expected<std::optional<Uuid>, Error> Rows::opt_uuid(std::size_t row, const Column& c) const {
  if (row < size() && is_null(row, c)) return std::optional<Uuid>{};
  return uuid(row, c).map([](Uuid u) { return std::optional<Uuid>(u); });
}

tl::expected<std::int64_t, Error> Rows::int8(std::size_t row, const Column& c) const {
  return raw(row, c, 8).map(
      [](std::string_view b) { return static_cast<std::int64_t>(get_be(b)); });
}

tl::expected<double, Error> Rows::float8(std::size_t row, const Column& c) const {
  return raw(row, c, 8).map([](std::string_view b) { return std::bit_cast<double>(get_be(b)); });
}

tl::expected<bool, Error> Rows::boolean(std::size_t row, const Column& c) const {
  return raw(row, c, 1).map([](std::string_view b) { return b[0] != 0; });
}

tl::expected<Bytes, Error> Rows::bytea(std::size_t row, const Column& c) const {
  return raw(row, c, 0).map([](std::string_view b) { return Bytes(b.begin(), b.end()); });
}

tl::expected<std::optional<Bytes>, Error> Rows::opt_bytea(std::size_t row, const Column& c) const {
  if (row < size() && is_null(row, c)) return std::optional<Bytes>{};
  return bytea(row, c).map([](Bytes b) { return std::optional<Bytes>(std::move(b)); });
}

tl::expected<std::string, Error> Rows::text(std::size_t row, const Column& c) const {
  return raw(row, c, 0).map([](std::string_view b) { return std::string(b); });
}

tl::expected<UtcMicros, Error> Rows::timestamptz(std::size_t row, const Column& c) const {
  return raw(row, c, 8).map([](std::string_view b) {
    auto v = static_cast<std::int64_t>(get_be(b));
    // Saturate: 'infinity' is INT64_MAX and must not wrap.
    if (v > INT64_MAX - pg_epoch_offset) return UtcMicros{INT64_MAX};
    return UtcMicros{v + pg_epoch_offset};
  });
}

}  // namespace trelvon::postgres_pool
