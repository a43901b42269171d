// Strict protobuf decoding over reflection. The walk follows the wire format by hand so that
// every failure carries its cause and the path of message and field names it passed through.
#include <trelvon/proto/decode_message.hpp>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace trelvon::proto {

// Entries are written in stored order, innermost first, so the text leads from the failing field
// out to the root and ends with the cause.
std::string DecodeError::message() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& entry : path_) {
    out += entry.message;
    out += '.';
    out += entry.field;
    out += ": ";
  }
  out += reason_;
  return out;
}

std::string DecodeError::debug() const {
  std::string out = fmt::format("DecodeError {{ reason: \"{}\", path: [", reason_);
  for (std::size_t i = 0; i < path_.size(); ++i) {
    if (i != 0) out += ", ";
    out += path_[i].message + "." + path_[i].field;
  }
  out += "] }";
  return out;
}

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The values are the low three bits of a field key, which lets read_key cast those bits once it
// has ruled out 6 and 7.
enum class WireType : std::uint8_t {
  varint = 0,
  sixty_four_bit = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  thirty_two_bit = 5,
};

const char* wire_type_name(WireType type) {
  switch (type) {
    case WireType::varint: return "Varint";
    case WireType::sixty_four_bit: return "SixtyFourBit";
    case WireType::length_delimited: return "LengthDelimited";
    case WireType::start_group: return "StartGroup";
    case WireType::end_group: return "EndGroup";
    case WireType::thirty_two_bit: return "ThirtyTwoBit";
  }
  return "?";
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // The three ranges leave out 0x80 to 0xC1 and 0xF5 upwards: stray continuation bytes, leads
    // that could only start overlong two-byte forms, and leads beyond U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After 0xE0 a second byte under 0xA0 would be an overlong form; after 0xED one above 0x9F
      // would be a surrogate, as in ED A0 80 for U+D800.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      // F4 8F BF BF is U+10FFFF, so a second byte above 0x8F would pass the end of Unicode.
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads of p[i + 1] and beyond; i is below n here, so the unsigned
    // subtraction cannot wrap.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

bool is_packable(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return false;
    default:
      return true;
  }
}

WireType scalar_wire_type(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return WireType::sixty_four_bit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return WireType::thirty_two_bit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::length_delimited;
    case FieldDescriptor::TYPE_GROUP:
      return WireType::start_group;
    default:
      return WireType::varint;
  }
}

// `budget` is the number of embedded-message levels still allowed below the message whose
// fields are being read: the root reads with recursion_limit; a message at level k reads
// its fields with recursion_limit - k; an embedded message (or a skip) needs budget > 0.
class Decoder {
 public:
  Decoder(const unsigned char* begin, const unsigned char* end) : p_(begin), end_(end) {}

  // Reads fields until p_ reaches `limit`, the end of msg's own bytes. The reads are bounded by
  // end_, not by limit, so p_ may finish past it; merge_embedded compares the two afterwards, and
  // at the root limit is the end of the input itself.
  bool merge_loop(Message& msg, int budget, const unsigned char* limit) {
    // Looked up once per message, not per field: each lookup costs a metadata check.
    const Descriptor* desc = msg.GetDescriptor();
    const Reflection* r = msg.GetReflection();
    while (p_ < limit) {
      std::uint32_t tag = 0;
      WireType wire = WireType::varint;
      // A bad key belongs to no field yet, so this level adds no path entry: wire type 7 inside a
      // function is reported at Program.functions.
      if (!read_key(tag, wire)) return false;
      const FieldDescriptor* field = desc->FindFieldByNumber(static_cast<int>(tag));
      // Group fields are skipped like unknown ones even when the descriptor lists them.
      if (field == nullptr || field->type() == FieldDescriptor::TYPE_GROUP) {
        if (!skip_field(wire, tag, budget)) return false;
        continue;
      }
      if (!merge_field(msg, r, field, wire, budget)) {
        // Entries are pushed while the recursion unwinds, which gives the innermost-first order.
        // real_containing_oneof ignores the synthetic oneof behind a proto3 optional field, so
        // such a field appears under its own name.
        const auto* oneof = field->real_containing_oneof();
        error_.push(desc->name(), oneof != nullptr ? oneof->name() : field->name());
        return false;
      }
    }
    return true;
  }

  const unsigned char* position() const { return p_; }
  DecodeError take_error() { return std::move(error_); }

 private:
  // Starts a new error with an empty path, so it has to run before any push: the failing read
  // calls it, and the enclosing levels add their entries on the way out.
  bool fail(std::string reason) {
    error_ = DecodeError(std::move(reason));
    return false;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Assembles seven bits per byte, lowest group first, and stops at a byte below 0x80: 96 01 gives
  // 0x16 + (1 << 7) = 150. `out` is written only on success; running out of input and running past
  // ten bytes share one error.
  bool read_varint(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (int count = 0; count < 10; ++count) {
      if (p_ == end_) return fail("invalid varint");
      const unsigned char byte = *p_++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * count);
      if (byte < 0x80) {
        // The tenth byte is shifted by 63 and has room for a single bit; 0x02 or more would lose
        // bits unnoticed.
        if (count == 9 && byte >= 0x02) return fail("invalid varint");
        out = value;
        return true;
      }
    }
    return fail("invalid varint");
  }

  // Splits a key into the wire type (low three bits) and the field number (the rest): 0x0a is
  // field 1, length-delimited. With keys held to 32 bits the number has at most 29, so it fits an
  // int.
  bool read_key(std::uint32_t& tag, WireType& wire) {
    std::uint64_t key;
    if (!read_varint(key)) return false;
    if (key > std::numeric_limits<std::uint32_t>::max()) {
      return fail(fmt::format("invalid key value: {}", key));
    }
    const auto type = key & 0x07;
    if (type > 5) return fail(fmt::format("invalid wire type value: {}", type));
    tag = static_cast<std::uint32_t>(key) >> 3;
    if (tag == 0) return fail("invalid tag value: 0");
    wire = static_cast<WireType>(type);
    return true;
  }

  bool check_wire_type(WireType expected, WireType actual) {
    if (expected == actual) return true;
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                            wire_type_name(expected)));
  }

  // Moves past a field without storing it. Even a plain varint needs a level of budget, so an
  // unknown field in a message at level 100 fails. `tag` matters for groups, which must close with
  // the number that opened them.
  bool skip_field(WireType wire, std::uint32_t tag, int budget) {
    if (budget <= 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wire) {
      case WireType::varint: {
        std::uint64_t ignored;
        if (!read_varint(ignored)) return false;
        break;
      }
      case WireType::thirty_two_bit: len = 4; break;
      case WireType::sixty_four_bit: len = 8; break;
      case WireType::length_delimited:
        if (!read_varint(len)) return false;
        break;
      case WireType::start_group:
        for (;;) {
          std::uint32_t inner_tag = 0;
          WireType inner_wire = WireType::varint;
          if (!read_key(inner_tag, inner_wire)) return false;
          // The closing key is consumed here, because skip_field itself rejects end_group. The
          // break leaves the for loop, not the switch.
          if (inner_wire == WireType::end_group) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            break;
          }
          if (!skip_field(inner_wire, inner_tag, budget - 1)) return false;
        }
        break;
      case WireType::end_group:
        return fail("unexpected end group tag");
    }
    // For varints and groups len is still 0 and this step does nothing, as their bytes are already
    // consumed.
    if (len > remaining()) return fail("buffer underflow");
    p_ += len;
    return true;
  }

  // The bytes of one length-delimited value (wire type already checked).
  bool read_bytes(std::string& out) {
    std::uint64_t len;
    if (!read_varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    out.assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }

  // Shifts the little-endian bytes together, so the result does not depend on the host's byte
  // order; a width of 4 leaves the upper half zero.
  bool read_fixed(std::size_t width, std::uint64_t& out) {
    if (remaining() < width) return fail("buffer underflow");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += width;
    out = value;
    return true;
  }

  bool merge_embedded(Message& sub, WireType wire, int budget) {
    if (!check_wire_type(WireType::length_delimited, wire)) return false;
    if (budget <= 0) return fail("recursion limit reached");
    std::uint64_t len;
    if (!read_varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    const unsigned char* limit = p_ + len;
    if (!merge_loop(sub, budget - 1, limit)) return false;
    // An inner field can run past its record: in 0a 02 0a 05 61 62 63 64 65 the record ends at
    // offset 4, yet the inner string reads on to offset 9.
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // Reads one scalar value of the field's type (wire type already checked) and stores it,
  // as the single value or appended to the list.
  bool merge_scalar(Message& msg, const Reflection* r, const FieldDescriptor* f) {
    const bool repeated = f->is_repeated();
    std::uint64_t raw = 0;
    // Strings, bytes, messages and groups are dealt with before this method, so the default is a
    // varint.
    switch (scalar_wire_type(f)) {
      case WireType::sixty_four_bit:
        if (!read_fixed(8, raw)) return false;
        break;
      case WireType::thirty_two_bit:
        if (!read_fixed(4, raw)) return false;
        break;
      default:
        if (!read_varint(raw)) return false;
        break;
    }
    switch (f->type()) {
      case FieldDescriptor::TYPE_DOUBLE: {
        double v;
        // Copies the bit pattern; a cast would convert the integer's numeric value instead.
        std::memcpy(&v, &raw, sizeof v);
        repeated ? r->AddDouble(&msg, f, v) : r->SetDouble(&msg, f, v);
        break;
      }
      case FieldDescriptor::TYPE_FLOAT: {
        // Narrowed first, so that the four bytes copied are the low half on a big-endian host too.
        const auto bits = static_cast<std::uint32_t>(raw);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        repeated ? r->AddFloat(&msg, f, v) : r->SetFloat(&msg, f, v);
        break;
      }
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SFIXED64: {
        const auto v = static_cast<std::int64_t>(raw);
        repeated ? r->AddInt64(&msg, f, v) : r->SetInt64(&msg, f, v);
        break;
      }
      case FieldDescriptor::TYPE_SINT64: {
        // Undoes zigzag, where the lowest bit carries the sign: 1 gives 0 ^ -1 = -1, and 2 gives 1
        // ^ 0 = 1.
        const auto v = static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
        repeated ? r->AddInt64(&msg, f, v) : r->SetInt64(&msg, f, v);
        break;
      }
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64:
        repeated ? r->AddUInt64(&msg, f, raw) : r->SetUInt64(&msg, f, raw);
        break;
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SFIXED32: {
        // A negative int32 travels sign-extended to 64 bits; its low 32 bits restore it. Higher
        // bits of an oversized value are dropped without an error.
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
        repeated ? r->AddInt32(&msg, f, v) : r->SetInt32(&msg, f, v);
        break;
      }
      case FieldDescriptor::TYPE_SINT32: {
        const auto u = static_cast<std::uint32_t>(raw);
        const auto v = static_cast<std::int32_t>(u >> 1) ^ -static_cast<std::int32_t>(u & 1);
        repeated ? r->AddInt32(&msg, f, v) : r->SetInt32(&msg, f, v);
        break;
      }
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32: {
        const auto v = static_cast<std::uint32_t>(raw);
        repeated ? r->AddUInt32(&msg, f, v) : r->SetUInt32(&msg, f, v);
        break;
      }
      case FieldDescriptor::TYPE_BOOL: {
        // Tested on all 64 bits, so even 1 << 32 is true.
        const bool v = raw != 0;
        repeated ? r->AddBool(&msg, f, v) : r->SetBool(&msg, f, v);
        break;
      }
      case FieldDescriptor::TYPE_ENUM: {
        // Open enumerations: any number is kept as it came (low 32 bits, signed).
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
        repeated ? r->AddEnumValue(&msg, f, v) : r->SetEnumValue(&msg, f, v);
        break;
      }
      default:
        break;
    }
    return true;
  }

  bool merge_field(Message& msg, const Reflection* r, const FieldDescriptor* f, WireType wire,
                   int budget) {
    switch (f->type()) {
      case FieldDescriptor::TYPE_MESSAGE: {
        if (!check_wire_type(WireType::length_delimited, wire)) return false;
        // MutableMessage returns the submessage already present, so a second occurrence merges
        // into it, while AddMessage starts a new element. The wire type is checked first so that a
        // mismatch creates neither.
        Message* sub = f->is_repeated() ? r->AddMessage(&msg, f) : r->MutableMessage(&msg, f);
        return merge_embedded(*sub, wire, budget);
      }
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        if (!check_wire_type(WireType::length_delimited, wire)) return false;
        std::string value;
        if (!read_bytes(value)) return false;
        if (f->type() == FieldDescriptor::TYPE_STRING &&
            !valid_utf8(reinterpret_cast<const unsigned char*>(value.data()), value.size())) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        f->is_repeated() ? r->AddString(&msg, f, std::move(value))
                         : r->SetString(&msg, f, std::move(value));
        return true;
      }
      default:
        break;
    }
    // Accepted whether or not the field is declared packed. Single values with the element's own
    // wire type take the path below, so both forms append to the same list.
    if (f->is_repeated() && is_packable(f) && wire == WireType::length_delimited) {
      // Packed list: a run of values inside one length-delimited record.
      std::uint64_t len;
      if (!read_varint(len)) return false;
      if (len > remaining()) return fail("buffer underflow");
      const unsigned char* limit = p_ + len;
      while (p_ < limit) {
        if (!merge_scalar(msg, r, f)) return false;
      }
      // A value may straddle the end of the run, since merge_scalar is bounded by end_ alone.
      if (p_ != limit) return fail("delimited length exceeded");
      return true;
    }
    if (!check_wire_type(scalar_wire_type(f), wire)) return false;
    return merge_scalar(msg, r, f);
  }

  // Next unread byte. It never passes end_, the end of the whole input, because each read checks
  // what remains before advancing.
  const unsigned char* p_;
  const unsigned char* end_;
  DecodeError error_;
};

}  // namespace

tl::expected<void, DecodeError> decode_into(std::string_view bytes, Message& out) {
  // Without this, fields left from an earlier use of `out` would merge with the new ones.
  out.Clear();
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  Decoder decoder(begin, end);
  if (!decoder.merge_loop(out, recursion_limit, end)) return tl::unexpected(decoder.take_error());
  return {};
}

}  // namespace trelvon::proto
