/*
 * Decodes the input one item at a time into a Head. read_head takes a marker and passes it to
 * head_after, which reads what that marker announces and fills the field for its kind. Strings,
 * binary and extension items are consumed whole, but an array or map yields only its length, and
 * its contents are the next items to read. skip_value and skip_contents call each other to pass
 * over such contents, with enter and leave counting the nesting.
 */
#include <trelvon/msgpack/reader.hpp>

#include <trelvon/debug_form/debug_form.hpp>

namespace trelvon::msgpack {

std::string Head::describe() const {
  switch (kind) {
    case ItemKind::nil:
      return found::unit();
    case ItemKind::boolean:
      return found::boolean(boolean);
    case ItemKind::uint:
      return found::unsigned_int(u);
    case ItemKind::sint:
      return found::signed_int(i);
    case ItemKind::f32:
    case ItemKind::f64:
      return found::floating(f);
    case ItemKind::str:
      // check_utf8 reports a fault, so an empty result means valid text; a str with invalid bytes
      // is described as a byte array.
      if (!debug_form::check_utf8(bytes)) return found::string(bytes);
      return found::bytes();
    case ItemKind::bin:
      return found::bytes();
    case ItemKind::array:
      return found::sequence();
    case ItemKind::map:
      return found::map();
    case ItemKind::ext:
      return found::newtype_struct();
    case ItemKind::reserved:
      break;
  }
  return "reserved marker";
}

Result<Head> Reader::read_head() {
  auto m = take_marker();
  if (!m) return tl::unexpected(std::move(m.error()));
  return head_after(*m);
}

namespace {
template <typename U>
Result<std::uint32_t> read_len(Reader& r) {
  auto v = r.read_be<U>();
  if (!v) return tl::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}
}  // namespace

// The marker must already have been taken, so that the next unread byte is the first one after it.
// A reserved marker is returned as a head, not an error; reject and skip_value turn it into one.
Result<Head> Reader::head_after(std::uint8_t m) {
  Head h;
  h.marker = m;
  h.kind = item_kind(m);
  const auto fail = [](DecodeError e) -> Result<Head> { return tl::unexpected(std::move(e)); };
  switch (h.kind) {
    case ItemKind::nil:
    case ItemKind::reserved:
      return h;
    case ItemKind::boolean:
      h.boolean = (m == 0xc3);
      return h;
    case ItemKind::uint: {
      if (m <= 0x7f) {
        h.u = m;
        return h;
      }
      Result<std::uint64_t> v = 0;
      switch (m) {
        case 0xcc:
          v = read_be<std::uint8_t>();
          break;
        case 0xcd:
          v = read_be<std::uint16_t>();
          break;
        case 0xce:
          v = read_be<std::uint32_t>();
          break;
        default:
          v = read_be<std::uint64_t>();
          break;
      }
      if (!v) return fail(std::move(v.error()));
      h.u = *v;
      return h;
    }
    case ItemKind::sint: {
      if (m >= 0xe0) {
        h.i = static_cast<std::int8_t>(m);
        return h;
      }
      switch (m) {
        case 0xd0: {
          auto v = read_be<std::uint8_t>();
          if (!v) return fail(std::move(v.error()));
          // The cast to the signed type of the same width must come before widening: d0 80 reads
          // as 128 and becomes -128, where direct widening would keep 128.
          h.i = static_cast<std::int8_t>(*v);
          return h;
        }
        case 0xd1: {
          auto v = read_be<std::uint16_t>();
          if (!v) return fail(std::move(v.error()));
          h.i = static_cast<std::int16_t>(*v);
          return h;
        }
        case 0xd2: {
          auto v = read_be<std::uint32_t>();
          if (!v) return fail(std::move(v.error()));
          h.i = static_cast<std::int32_t>(*v);
          return h;
        }
        default: {
          auto v = read_be<std::uint64_t>();
          if (!v) return fail(std::move(v.error()));
          h.i = static_cast<std::int64_t>(*v);
          return h;
        }
      }
    }
    case ItemKind::f32: {
      auto v = read_be<std::uint32_t>();
      if (!v) return fail(std::move(v.error()));
      float f;
      const std::uint32_t bits = *v;
      // Copies the bit pattern rather than converting the integer's value; the widening to double
      // that follows is exact.
      std::memcpy(&f, &bits, sizeof f);
      h.f = f;
      return h;
    }
    case ItemKind::f64: {
      auto v = read_be<std::uint64_t>();
      if (!v) return fail(std::move(v.error()));
      const std::uint64_t bits = *v;
      std::memcpy(&h.f, &bits, sizeof h.f);
      return h;
    }
    case ItemKind::str:
    case ItemKind::bin: {
      Result<std::uint32_t> len = 0;
      // The short form keeps the length in its low five bits, a3 giving 3; the longer str and bin
      // forms share a branch where their length fields are equally wide.
      if (m >= 0xa0 && m <= 0xbf) {
        len = m & 0x1fu;
      } else if (m == 0xd9 || m == 0xc4) {
        len = read_len<std::uint8_t>(*this);
      } else if (m == 0xda || m == 0xc5) {
        len = read_len<std::uint16_t>(*this);
      } else {
        len = read_len<std::uint32_t>(*this);
      }
      if (!len) return fail(std::move(len.error()));
      auto bytes = read_payload(*len);
      if (!bytes) return fail(std::move(bytes.error()));
      h.bytes = *bytes;
      return h;
    }
    case ItemKind::array:
    case ItemKind::map: {
      Result<std::uint32_t> len = 0;
      // Covers 80 to 9f: both short forms hold the length in the low four bits, so 82 and 92 give
      // 2.
      if (m <= 0x9f) {
        len = m & 0x0fu;
      } else if (m == 0xdc || m == 0xde) {
        len = read_len<std::uint16_t>(*this);
      } else {
        len = read_len<std::uint32_t>(*this);
      }
      if (!len) return fail(std::move(len.error()));
      h.len = *len;
      return h;
    }
    case ItemKind::ext: {
      Result<std::uint32_t> len = 0;
      switch (m) {
        case 0xd4:
          len = 1;
          break;
        case 0xd5:
          len = 2;
          break;
        case 0xd6:
          len = 4;
          break;
        case 0xd7:
          len = 8;
          break;
        case 0xd8:
          len = 16;
          break;
        case 0xc7:
          len = read_len<std::uint8_t>(*this);
          break;
        case 0xc8:
          len = read_len<std::uint16_t>(*this);
          break;
        default:
          len = read_len<std::uint32_t>(*this);
          break;
      }
      if (!len) return fail(std::move(len.error()));
      auto type = read_be<std::uint8_t>();
      if (!type) return fail(std::move(type.error()));
      h.ext_type = static_cast<std::int8_t>(*type);
      // Tested here so that a short extension payload is reported as eof_data, before read_payload
      // can choose an error.
      if (remaining() < *len) return fail(DecodeError::eof_data());
      auto bytes = read_payload(*len);
      if (!bytes) return fail(std::move(bytes.error()));
      h.bytes = *bytes;
      return h;
    }
  }
  return h;
}

// Scalars, strings and extension payloads are already consumed by read_head, so only arrays and
// maps need more work. Each nested container must get a level from enter, which bounds the
// recursion.
Result<void> Reader::skip_value() {
  auto h = read_head();
  if (!h) return tl::unexpected(std::move(h.error()));
  switch (h->kind) {
    case ItemKind::reserved:
      return tl::unexpected(DecodeError::wrong_marker(h->marker));
    case ItemKind::array:
    case ItemKind::map: {
      if (auto lvl = enter(); !lvl) return lvl;
      if (auto ok = skip_contents(*h); !ok) return ok;
      leave();
      return {};
    }
    case ItemKind::ext: {
      // An extension holds no items to skip, yet it is refused when no level is left, as in
      // reject.
      if (auto lvl = enter(); !lvl) return lvl;
      leave();
      return {};
    }
    default:
      return {};
  }
}

Result<void> Reader::skip_contents(const Head& head) {
  // Widened before doubling: a map of 2^31 entries has 2^32 items, which would wrap to 0 in 32
  // bits.
  const std::uint64_t items =
      head.kind == ItemKind::map ? std::uint64_t{head.len} * 2 : std::uint64_t{head.len};
  for (std::uint64_t k = 0; k < items; ++k) {
    if (auto ok = skip_value(); !ok) return ok;
  }
  return {};
}

}  // namespace trelvon::msgpack
