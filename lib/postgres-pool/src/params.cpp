/*
 * Encodes statement parameters in PostgreSQL's binary format. Each `add_` method turns its
 * argument into bytes and hands them, with a type OID, to `push`, which appends one entry to three
 * parallel vectors, so the order of calls is the order of the parameters. Integers, floats and
 * timestamps share one 8-byte encoder, and the array methods share `encode_array`, each supplying
 * its own element encoder.
 */
#include <trelvon/postgres_pool/params.hpp>

#include <cstring>

#include <fmt/format.h>

#include <bit>

namespace trelvon::postgres_pool {
namespace {

// Microseconds between 1970-01-01 and PostgreSQL's epoch, 2000-01-01.
constexpr std::int64_t pg_epoch_offset = 946'684'800'000'000;

// High byte first whatever the host's byte order: 258 is written as 00 00 01 02.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::int64_t to_pg_micros(UtcMicros v) {
  // Tested before subtracting, since signed overflow is undefined. In range, 2000-01-01 becomes 0
  // and 1970-01-01 becomes -946'684'800'000'000.
  if (v.micros < INT64_MIN + pg_epoch_offset) return INT64_MIN;  // -infinity
  return v.micros - pg_epoch_offset;
}

std::string encode_int8(std::int64_t v) {
  std::string s;
  put64(s, static_cast<std::uint64_t>(v));
  return s;
}

// One-dimensional array: ndim, has-null flag, element type, length, lower bound, elements.
template <typename T, typename Encode>
std::string encode_array(std::uint32_t elem_oid, std::span<const T> items, Encode encode) {
  std::string out;
  // An empty array has zero dimensions, so neither length nor lower bound follows: the value is
  // these 12 bytes.
  if (items.empty()) {
    put32(out, 0);
    put32(out, 0);
    put32(out, elem_oid);
    return out;
  }
  // Elements are collected apart because the has-null flag precedes them in the output and is
  // known only once all are encoded.
  std::string body;
  bool has_null = false;
  for (const T& item : items) {
    std::optional<std::string> e = encode(item);
    if (!e) {
      has_null = true;
      // Length -1 marks a NULL element, and no bytes follow it; an empty element has length 0
      // instead.
      put32(body, 0xffffffffu);
      continue;
    }
    put32(body, static_cast<std::uint32_t>(e->size()));
    body += *e;
  }
  // For the int8 array {7}, five words make a 20-byte header, then come a 4-byte length and 8
  // bytes of value: 32 bytes in all.
  put32(out, 1);
  put32(out, has_null ? 1 : 0);
  put32(out, elem_oid);
  put32(out, static_cast<std::uint32_t>(items.size()));
  put32(out, 1);
  out += body;
  return out;
}

}  // namespace

// Entry i of all three vectors describes the same parameter, so they must grow together.
Params& Params::push(std::uint32_t oid, std::string value, bool null) {
  types_.push_back(oid);
  values_.push_back(std::move(value));
  nulls_.push_back(null);
  return *this;
}

Params& Params::add_uuid(const Uuid& v) {
  return push(oid::uuid, std::string(reinterpret_cast<const char*>(v.bytes().data()), 16));
}
Params& Params::add_int8(std::int64_t v) {
  return push(oid::int8, encode_int8(v));
}
Params& Params::add_float8(double v) {
  // Keeps the bit pattern rather than converting the number: 1.0 is sent as 0x3FF0000000000000.
  return push(oid::float8, encode_int8(std::bit_cast<std::int64_t>(v)));
}
Params& Params::add_bool(bool v) {
  return push(oid::boolean, std::string(1, v ? '\1' : '\0'));
}
Params& Params::add_text(std::string_view v) {
  return push(oid::text, std::string(v));
}
Params& Params::add_bytea(std::span<const std::uint8_t> v) {
  return push(oid::bytea, std::string(reinterpret_cast<const char*>(v.data()), v.size()));
}
Params& Params::add_timestamptz(UtcMicros v) {
  return push(oid::timestamptz, encode_int8(to_pg_micros(v)));
}
Params& Params::add_jsonb(std::string_view json_text) {
  // The binary form of jsonb starts with a version byte, 1, so `{}` takes three bytes.
  std::string value(1, '\1');
  value.append(json_text);
  return push(oid::jsonb, std::move(value));
}

Params& Params::add_null(std::uint32_t type_oid) {
  // The flag, not the empty value, makes this NULL; an empty text has the same bytes.
  return push(type_oid, "", true);
}

Params& Params::add_uuid_array(std::span<const Uuid> v) {
  return push(oid::uuid_array, encode_array(oid::uuid, v, [](const Uuid& u) {
                return std::optional<std::string>(
                    std::string(reinterpret_cast<const char*>(u.bytes().data()), 16));
              }));
}
Params& Params::add_int8_array(std::span<const std::int64_t> v) {
  return push(oid::int8_array, encode_array(oid::int8, v, [](std::int64_t x) {
                return std::optional<std::string>(encode_int8(x));
              }));
}
Params& Params::add_bool_array(const std::vector<bool>& v) {
  // `std::vector<bool>` may pack its bits and offers no contiguous bools to span, hence the copy
  // to bytes.
  std::vector<std::uint8_t> bytes(v.begin(), v.end());
  return push(oid::boolean_array,
              encode_array(oid::boolean, std::span<const std::uint8_t>(bytes), [](std::uint8_t b) {
                return std::optional<std::string>(std::string(1, b ? '\1' : '\0'));
              }));
}
Params& Params::add_text_array(std::span<const std::string> v) {
  return push(oid::text_array, encode_array(oid::text, v, [](const std::string& s) {
                return std::optional<std::string>(s);
              }));
}
Params& Params::add_timestamptz_array(std::span<const UtcMicros> v) {
  return push(oid::timestamptz_array, encode_array(oid::timestamptz, v, [](UtcMicros t) {
                return std::optional<std::string>(encode_int8(to_pg_micros(t)));
              }));
}
Params& Params::add_bytea_array(std::span<const std::optional<std::span<const std::uint8_t>>> v) {
  return push(
      oid::bytea_array,
      encode_array(
          oid::bytea, v,
          [](const std::optional<std::span<const std::uint8_t>>& b) -> std::optional<std::string> {
            // An absent entry becomes a NULL element, while a present but empty span stays a
            // zero-length bytea.
            if (!b) return std::nullopt;
            return std::string(reinterpret_cast<const char*>(b->data()), b->size());
          }));
}

// Compares each length with the first: {3, 3, 2} fails with all three listed, while an empty list
// or a single length passes.
tl::expected<void, Error> check_parallel(std::initializer_list<std::size_t> lengths) {
  if (lengths.size() == 0) return {};
  std::size_t first = *lengths.begin();
  for (std::size_t n : lengths) {
    if (n != first) {
      return tl::unexpected(Error::encode(
          fmt::format("parallel arrays of unequal length: {}", fmt::join(lengths, ", "))));
    }
  }
  return {};
}

}  // namespace trelvon::postgres_pool
