/*
 * Turns items taken from a Reader into C++ numbers, strings, variant indices and field positions,
 * and words the writer's refusals as text. The read functions take a head first, then convert by
 * its kind or return a DecodeError. Numbers and booleans go through read_scalar_head, while
 * strings and identifiers call read_head and hand unusable kinds to reject. An enum value is read
 * in order: open_enum, read_variant_index, then the payload if open_enum gave true. Consumed input
 * is not put back on failure.
 */
#include <trelvon/msgpack/codec.hpp>

#include <trelvon/debug_form/debug_form.hpp>

#include <cmath>
#include <cstring>
#include <limits>

namespace trelvon::msgpack {

std::string EncodeError::message() const {
  switch (kind_) {
    case Kind::depth_limit:
      return "depth limit exceeded";
    case Kind::length_limit:
      return "length " + std::to_string(length_) + " is above the format's limit of 4294967295";
  }
  return {};
}

std::string EncodeError::debug() const {
  switch (kind_) {
    case Kind::depth_limit:
      return "DepthLimit";
    case Kind::length_limit:
      return "LengthLimit(" + std::to_string(length_) + ")";
  }
  return {};
}

// Picks the error for an item whose head has been read but whose kind the caller can't use. More
// basic faults win over the type mismatch: no nesting level left, text that is not UTF-8, a
// reserved marker. The contents of an array or map stay unread.
DecodeError reject(Reader& r, const Head& head, std::string_view expected) {
  switch (head.kind) {
    case ItemKind::array:
    case ItemKind::map:
    case ItemKind::ext:
      // The level is taken only to test the budget, and given back at once because nothing inside
      // is read.
      if (auto lvl = r.enter(); !lvl) return std::move(lvl.error());
      r.leave();
      break;
    case ItemKind::str:
      if (debug_form::check_utf8(head.bytes)) return DecodeError::invalid_utf8(head.bytes);
      break;
    case ItemKind::reserved:
      return DecodeError::wrong_marker(head.marker);
    default:
      break;
  }
  return DecodeError::invalid_type(head.describe(), expected);
}

// Decides from the marker alone, so a string or container is refused before its length or payload
// is read. For read_u64, 92 gives "wrong msgpack marker FixArray(2)", while c0 passes here and
// gives "invalid type: unit value, expected u64".
Result<Head> read_scalar_head(Reader& r) {
  auto m = r.take_marker();
  if (!m) return tl::unexpected(std::move(m.error()));
  switch (item_kind(*m)) {
    case ItemKind::nil:
    case ItemKind::boolean:
    case ItemKind::uint:
    case ItemKind::sint:
    case ItemKind::f32:
    case ItemKind::f64:
      return r.head_after(*m);
    default:
      return tl::unexpected(DecodeError::wrong_marker(*m));
  }
}

Result<std::uint64_t> read_u64(Reader& r) {
  // Fast path: positive fixint.
  auto h = read_scalar_head(r);
  if (!h) return tl::unexpected(std::move(h.error()));
  switch (h->kind) {
    case ItemKind::uint:
      return h->u;
    case ItemKind::sint:
      // A signed form may hold a non-negative number: d0 05 is accepted as 5, d0 ff is refused as
      // -1.
      if (h->i >= 0) return static_cast<std::uint64_t>(h->i);
      return tl::unexpected(DecodeError::invalid_value(found::signed_int(h->i), "u64"));
    default:
      return tl::unexpected(DecodeError::invalid_type(h->describe(), "u64"));
  }
}

Result<std::int64_t> read_i64(Reader& r) {
  auto h = read_scalar_head(r);
  if (!h) return tl::unexpected(std::move(h.error()));
  switch (h->kind) {
    case ItemKind::sint:
      return h->i;
    case ItemKind::uint:
      // Compared as unsigned before the cast, so 2^63 is refused rather than turned into a
      // negative number.
      if (h->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(h->u);
      }
      return tl::unexpected(DecodeError::invalid_value(found::unsigned_int(h->u), "i64"));
    default:
      return tl::unexpected(DecodeError::invalid_type(h->describe(), "i64"));
  }
}

// Accepts the integer forms as well; those beyond 2^53 in magnitude may be rounded.
Result<double> read_number(Reader& r) {
  auto h = read_scalar_head(r);
  if (!h) return tl::unexpected(std::move(h.error()));
  switch (h->kind) {
    case ItemKind::uint:
      return static_cast<double>(h->u);
    case ItemKind::sint:
      return static_cast<double>(h->i);
    case ItemKind::f32:
    case ItemKind::f64:
      return h->f;
    default:
      return tl::unexpected(DecodeError::invalid_type(h->describe(), "f64"));
  }
}

Result<bool> read_bool(Reader& r) {
  auto h = read_scalar_head(r);
  if (!h) return tl::unexpected(std::move(h.error()));
  if (h->kind == ItemKind::boolean) return h->boolean;
  return tl::unexpected(DecodeError::invalid_type(h->describe(), "a boolean"));
}

// Binary items are accepted as text when their bytes are valid UTF-8; otherwise the error depends
// on the form, invalid_utf8 for str and invalid_value for bin.
Result<std::string> read_string(Reader& r) {
  auto h = r.read_head();
  if (!h) return tl::unexpected(std::move(h.error()));
  if (h->kind == ItemKind::str || h->kind == ItemKind::bin) {
    if (debug_form::check_utf8(h->bytes)) {
      if (h->kind == ItemKind::str) return tl::unexpected(DecodeError::invalid_utf8(h->bytes));
      return tl::unexpected(DecodeError::invalid_value(found::bytes(), "a string"));
    }
    return std::string{h->bytes};
  }
  return tl::unexpected(reject(r, *h, "a string"));
}

namespace {
std::optional<std::size_t> find_name(std::string_view name, const std::string_view* names,
                                     std::size_t count) {
  // Names are short; comparing length and first byte first avoids most memcmp calls.
  if (name.empty()) {
    // An empty name is matched apart because the loop below reads the first byte of the name.
    for (std::size_t k = 0; k < count; ++k) {
      if (names[k].empty()) return k;
    }
    return std::nullopt;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view candidate = names[k];
    // The size test must come first: it ensures that the candidate is not empty before its first
    // byte is read.
    if (candidate.size() == name.size() && candidate[0] == name[0] &&
        std::memcmp(candidate.data(), name.data(), name.size()) == 0) {
      return k;
    }
  }
  return std::nullopt;
}
}  // namespace

Result<std::size_t> read_variant_index(Reader& r, const NameSet& names) {
  auto h = r.read_head();
  if (!h) return tl::unexpected(std::move(h.error()));
  switch (h->kind) {
    case ItemKind::str:
    case ItemKind::bin: {
      // A matching name is valid UTF-8; only a name that matches none needs the check.
      if (auto k = names.find(h->bytes)) return *k;
      if (h->kind == ItemKind::str && debug_form::check_utf8(h->bytes)) {
        return tl::unexpected(DecodeError::invalid_utf8(h->bytes));
      }
      const std::string shown =
          h->kind == ItemKind::bin ? debug_form::lossy_utf8(h->bytes) : std::string{h->bytes};
      return tl::unexpected(DecodeError::unknown_variant(shown, names.names, names.count));
    }
    case ItemKind::uint:
      if (h->u < names.count) return static_cast<std::size_t>(h->u);
      return tl::unexpected(DecodeError::invalid_value(
          found::unsigned_int(h->u), "variant index 0 <= i < " + std::to_string(names.count)));
    default:
      return tl::unexpected(reject(r, *h, "variant identifier"));
  }
}

// An unknown name or index gives an empty optional, not an error, and the name is not checked for
// UTF-8. Only the key is consumed, so the caller must still read or skip the value after it.
Result<std::optional<std::size_t>> read_field_key(Reader& r, const std::string_view* names,
                                                  std::size_t count) {
  auto h = r.read_head();
  if (!h) return tl::unexpected(std::move(h.error()));
  switch (h->kind) {
    case ItemKind::str:
    case ItemKind::bin:
      return find_name(h->bytes, names, count);
    case ItemKind::uint:
      if (h->u < count) return std::optional<std::size_t>{static_cast<std::size_t>(h->u)};
      return std::optional<std::size_t>{};
    default:
      return tl::unexpected(reject(r, *h, "field identifier"));
  }
}

// Returns false with nothing consumed when the item is not a map, so a bare variant name is still
// there for read_variant_index. Returns true once the header of a one-entry map is consumed,
// leaving the name next and its payload after it. No level is entered, in step with
// Writer::variant_header.
Result<bool> open_enum(Reader& r) {
  auto m = r.peek_marker();
  if (!m) return tl::unexpected(std::move(m.error()));
  if (item_kind(*m) != ItemKind::map) return false;
  (void)r.take_marker();
  std::uint32_t len = 0;
  // The short form 81 gives 1 here; the longer de 00 01 is accepted too.
  if (*m <= 0x8f) {
    len = *m & 0x0fu;
  } else if (*m == 0xde) {
    auto v = r.read_be<std::uint16_t>();
    if (!v) return tl::unexpected(std::move(v.error()));
    len = *v;
  } else {
    auto v = r.read_be<std::uint32_t>();
    if (!v) return tl::unexpected(std::move(v.error()));
    len = *v;
  }
  if (len != 1) return tl::unexpected(DecodeError::length_mismatch(len));
  return true;
}

Result<void> read_unit_payload(Reader& r) {
  auto m = r.take_marker();
  if (!m) return tl::unexpected(std::move(m.error()));
  if (*m != 0xc0) return tl::unexpected(DecodeError::wrong_marker(*m));
  return {};
}

}  // namespace trelvon::msgpack

namespace trelvon::msgpack {
Result<double> read_finite_number(Reader& r) {
  auto v = read_number(r);
  if (!v) return v;
  if (std::isnan(*v)) return tl::unexpected(DecodeError::custom("Number is NaN"));
  if (std::isinf(*v)) return tl::unexpected(DecodeError::custom("Number is infinite"));
  return v;
}
}  // namespace trelvon::msgpack
