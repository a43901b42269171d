#include <trelvon/postgres_pool/rows.hpp>

#include <fmt/format.h>
#include <libpq-fe.h>

#include <bit>
#include <cstdlib>
#include <cstring>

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

tl::expected<std::optional<std::string>, Error> Rows::opt_text(std::size_t row,
                                                               const Column& c) const {
  if (row < size() && is_null(row, c)) return std::optional<std::string>{};
  return text(row, c).map([](std::string t) { return std::optional<std::string>(std::move(t)); });
}

tl::expected<std::string, Error> Rows::jsonb(std::size_t row, const Column& c) const {
  auto b = raw(row, c, 0);
  if (!b) return tl::unexpected(b.error());
  if (b->empty() || (*b)[0] != 1) {
    return tl::unexpected(
        Error::decode(fmt::format("column {} is not jsonb of format version 1", c.name)));
  }
  return std::string(b->substr(1));
}

tl::expected<UtcMicros, Error> Rows::timestamptz(std::size_t row, const Column& c) const {
  return raw(row, c, 8).map([](std::string_view b) {
    auto v = static_cast<std::int64_t>(get_be(b));
    // Saturate: 'infinity' is INT64_MAX and must not wrap.
    if (v > INT64_MAX - pg_epoch_offset) return UtcMicros{INT64_MAX};
    return UtcMicros{v + pg_epoch_offset};
  });
}

tl::expected<std::optional<UtcMicros>, Error> Rows::opt_timestamptz(std::size_t row,
                                                                    const Column& c) const {
  if (row < size() && is_null(row, c)) return std::optional<UtcMicros>{};
  return timestamptz(row, c).map([](UtcMicros t) { return std::optional<UtcMicros>(t); });
}

tl::expected<std::vector<std::int64_t>, Error> Rows::int8_array(std::size_t row,
                                                                const Column& c) const {
  auto data = raw(row, c, 0);
  if (!data) return tl::unexpected(data.error());
  std::string_view b = *data;
  auto malformed = [&] {
    return tl::unexpected(Error::decode(fmt::format("column {} holds a malformed array", c.name)));
  };
  auto take4 = [&](std::int64_t& out) {
    if (b.size() < 4) return false;
    out = static_cast<std::int32_t>(get_be(b.substr(0, 4)));
    b.remove_prefix(4);
    return true;
  };
  std::int64_t ndim = 0, has_null = 0, elem_oid = 0;
  if (!take4(ndim) || !take4(has_null) || !take4(elem_oid)) return malformed();
  std::vector<std::int64_t> out;
  if (ndim == 0) return out;
  std::int64_t length = 0, lower_bound = 0;
  if (ndim != 1 || elem_oid != 20 || !take4(length) || !take4(lower_bound) || length < 0) {
    return malformed();
  }
  out.reserve(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) {
    std::int64_t len = 0;
    if (!take4(len)) return malformed();
    if (len == -1) {
      return tl::unexpected(
          Error::decode(fmt::format("column {} holds a NULL element in row {}", c.name, row)));
    }
    if (len != 8 || b.size() < 8) return malformed();
    out.push_back(static_cast<std::int64_t>(get_be(b.substr(0, 8))));
    b.remove_prefix(8);
  }
  return out;
}

}  // namespace trelvon::postgres_pool
