// Stored-form codecs: how each type is written to and read from a blob.
//
// A type takes part by specialising `Codec<T>` with three static functions:
//   static void write(Writer&, const T&);
//   static Result<T> read(Reader&);
//   static Result<T> from_byte(std::uint8_t);   // a byte of binary data read as a sequence
// Records and enumerations do so with a short table instead of a parser of their own:
//
//   template <> struct Codec<Function> : RecordCodec<Function> {
//     static constexpr RecordText text{"struct Function", "struct Function with 2 elements"};
//     static constexpr std::array fields{field<&Function::states>("states"),
//                                        field<&Function::num_regs>("num_regs")};
//   };
//
//   auto blob = msgpack::encode(function);              // 92 90 03
//   auto back = msgpack::decode<Function>(blob);        // or the one DecodeError
//
// Writing: records as arrays of their fields in declaration order, enumeration values with data
// as a one-entry map from the variant name to the payload, without data as the bare name,
// optional values as nil or the value. Reading accepts, besides, records as maps keyed by field
// name (text or binary) or position with unknown keys skipped, variants by name or index,
// binary data as a sequence of its bytes, and fails with the first error met. Bytes after the
// value are ignored. All functions are stateless and may run on any thread.
#pragma once

#include <trelvon/msgpack/error.hpp>
#include <trelvon/msgpack/reader.hpp>
#include <trelvon/msgpack/writer.hpp>

#include <tl/expected.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace trelvon::msgpack {

template <typename T>
struct Codec;  // specialised per type

template <typename T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
template <typename T>
[[nodiscard]] Result<T> read(Reader& r) {
  return Codec<T>::read(r);
}

// Appends the stored form of `v` to `out`. A refusal of the writer (see writer.hpp) is not
// reported here: blobs that are stored go through `vm_codec_msgpack::MsgPackCodec`, which
// reports it and leaves the buffer as it was.
template <typename T>
void encode_into(Bytes& out, const T& v) {
  Writer w{out};
  Codec<T>::write(w, v);
}
template <typename T>
[[nodiscard]] Bytes encode(const T& v) {
  Bytes out;
  encode_into(out, v);
  return out;
}
// Reads one T from the front of `blob` (depth budget 1024); the bytes after it are ignored.
template <typename T>
[[nodiscard]] Result<T> decode(std::span<const std::uint8_t> blob) {
  Reader r{blob};
  return Codec<T>::read(r);
}

// ---- building blocks (defined in codec.cpp) ----

// The error for an item of a kind the reader does not accept, after its head was read: arrays,
// maps and extension values still take their level first (the nesting-limit error wins); a
// string that is not UTF-8 gives the UTF-8 error; c1 the wrong-marker error.
[[nodiscard]] DecodeError reject(Reader& r, const Head& head, std::string_view expected);
[[nodiscard]] inline DecodeError reject_byte(std::uint8_t b, std::string_view expected) {
  return DecodeError::invalid_type(found::unsigned_int(b), expected);
}

// Numbers, nil and booleans with their data; any other first byte is the wrong-marker error.
[[nodiscard]] Result<Head> read_scalar_head(Reader& r);

[[nodiscard]] Result<std::uint64_t> read_u64(Reader& r);   // expected part "u64"
[[nodiscard]] Result<std::int64_t> read_i64(Reader& r);    // expected part "i64"
[[nodiscard]] Result<double> read_number(Reader& r);       // any number as a double, "f64"
[[nodiscard]] Result<bool> read_bool(Reader& r);           // "a boolean"
[[nodiscard]] Result<std::string> read_string(Reader& r);  // "a string"

// The variant names of an enumeration, in declaration order, with a small index built at compile
// time so that matching a name costs one hash and one comparison.
struct NameSet {
  const std::string_view* names = nullptr;
  std::size_t count = 0;
  // Bucket of a name -> its position + 1; 0: no name; 255: several names (scan them all).
  std::array<std::uint8_t, 64> buckets{};

  static constexpr std::size_t bucket(std::string_view s) {
    if (s.empty()) return 0;
    return (s.size() * 31 + static_cast<unsigned char>(s.front()) * 7 +
            static_cast<unsigned char>(s.back())) &
           63;
  }

  [[nodiscard]] constexpr std::optional<std::size_t> find(std::string_view name) const {
    const std::uint8_t at = buckets[bucket(name)];
    if (at == 0) return std::nullopt;
    if (at != 255) {
      if (names[at - 1] == name) return std::size_t{at} - 1u;
      return std::nullopt;
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (names[k] == name) return k;
    }
    return std::nullopt;
  }
};

template <std::size_t N>
constexpr NameSet make_name_set(const std::array<std::string_view, N>& names) {
  static_assert(N < 255, "at most 254 variants");
  NameSet set{names.data(), N, {}};
  for (std::size_t k = 0; k < N; ++k) {
    auto& b = set.buckets[NameSet::bucket(names[k])];
    b = b == 0 ? static_cast<std::uint8_t>(k + 1) : std::uint8_t{255};
  }
  return set;
}

// A variant identifier (a name as text or binary, or an index) of an enumeration with the
// variants `names`; the errors name "variant identifier" and "variant index 0 <= i < {count}".
[[nodiscard]] Result<std::size_t> read_variant_index(Reader& r, const NameSet& names);

// A record's field key: the field's position, or none for a key that names no field (the
// caller skips its value); keys of other kinds fail naming "field identifier".
[[nodiscard]] Result<std::optional<std::size_t>> read_field_key(Reader& r,
                                                                const std::string_view* names,
                                                                std::size_t count);

// The envelope of an enumeration value: a one-entry map (true; any other entry count is the
// length-mismatch error), or a bare identifier (false; the first byte stays in the slot).
[[nodiscard]] Result<bool> open_enum(Reader& r);

// The nil payload of a variant without data given in the map form.
[[nodiscard]] Result<void> read_unit_payload(Reader& r);

// ---- scalars ----

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  [[nodiscard]] static Result<bool> read(Reader& r) { return read_bool(r); }
  [[nodiscard]] static Result<bool> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, "a boolean"));
  }
};

template <>
struct Codec<std::uint64_t> {
  static void write(Writer& w, std::uint64_t v) { w.uint(v); }
  [[nodiscard]] static Result<std::uint64_t> read(Reader& r) { return read_u64(r); }
  [[nodiscard]] static Result<std::uint64_t> from_byte(std::uint8_t b) { return b; }
};

template <>
struct Codec<std::int64_t> {
  static void write(Writer& w, std::int64_t v) { w.sint(v); }
  [[nodiscard]] static Result<std::int64_t> read(Reader& r) { return read_i64(r); }
  [[nodiscard]] static Result<std::int64_t> from_byte(std::uint8_t b) { return b; }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.str(v); }
  [[nodiscard]] static Result<std::string> read(Reader& r) { return read_string(r); }
  [[nodiscard]] static Result<std::string> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, "a string"));
  }
};

// An identifier wrapping one unsigned 64-bit position (FunctionId, RegisterId, ...): written as
// the bare number; a byte of binary data is refused with the identifier's own expecting text,
// which the specialisation gives as `static constexpr std::string_view expecting`.
template <typename T>
struct U64NewtypeCodec {
  static void write(Writer& w, const T& v) { w.uint(v.value); }
  [[nodiscard]] static Result<T> read(Reader& r) {
    auto v = read_u64(r);
    if (!v) return tl::unexpected(std::move(v.error()));
    return T{*v};
  }
  [[nodiscard]] static Result<T> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, Codec<T>::expecting));
  }
};

// ---- lists and optional values ----

// Space reserved in advance for a list is capped at 1 MiB of elements and at the bytes left
// (each element takes at least one), whatever count the header declares.
inline constexpr std::size_t max_list_reservation_bytes = std::size_t{1} << 20;

template <typename E>
struct Codec<std::vector<E>> {
  static void write(Writer& w, const std::vector<E>& v) {
    w.array_header(v.size());
    for (const auto& e : v) Codec<E>::write(w, e);
  }

  [[nodiscard]] static Result<std::vector<E>> read(Reader& r) {
    auto head = r.read_head();
    if (!head) return tl::unexpected(std::move(head.error()));
    std::vector<E> out;
    if (head->kind == ItemKind::array) {
      if (auto lvl = r.enter(); !lvl) return tl::unexpected(std::move(lvl.error()));
      const std::size_t cap = max_list_reservation_bytes / sizeof(E);
      out.reserve(std::min<std::size_t>({head->len, r.remaining(), cap}));
      for (std::uint32_t k = 0; k < head->len; ++k) {
        auto e = Codec<E>::read(r);
        if (!e) return tl::unexpected(std::move(e.error()));
        out.push_back(std::move(*e));
      }
      r.leave();
      return out;
    }
    if (head->kind == ItemKind::bin) {
      for (char c : head->bytes) {
        auto e = Codec<E>::from_byte(static_cast<std::uint8_t>(c));
        if (!e) return tl::unexpected(std::move(e.error()));
        out.push_back(std::move(*e));
      }
      return out;
    }
    return tl::unexpected(reject(r, *head, "a sequence"));
  }

  [[nodiscard]] static Result<std::vector<E>> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, "a sequence"));
  }
};

template <typename E>
struct Codec<std::optional<E>> {
  static void write(Writer& w, const std::optional<E>& v) {
    if (v) {
      Codec<E>::write(w, *v);
    } else {
      w.nil();
    }
  }
  [[nodiscard]] static Result<std::optional<E>> read(Reader& r) {
    auto m = r.peek_marker();
    if (!m) return tl::unexpected(std::move(m.error()));
    if (*m == 0xc0) {
      (void)r.take_marker();
      return std::optional<E>{};
    }
    auto v = Codec<E>::read(r);
    if (!v) return tl::unexpected(std::move(v.error()));
    return std::optional<E>{std::move(*v)};
  }
  [[nodiscard]] static Result<std::optional<E>> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, "option"));
  }
};

// ---- records ----

// The texts a record's errors carry: the expecting text ("struct Function") and the length
// text ("struct Function with 2 elements").
struct RecordText {
  std::string_view expecting;
  std::string_view length_text;
};

template <typename T>
struct FieldDesc {
  std::string_view name;
  bool optional;
  void (*write)(Writer&, const T&);
  Result<void> (*read)(Reader&, T&);
  Result<void> (*from_byte)(std::uint8_t, T&);
};

namespace detail {
template <typename M>
struct member_traits;
template <typename C, typename F>
struct member_traits<F C::*> {
  using owner = C;
  using type = F;
};
template <typename F>
inline constexpr bool is_optional = false;
template <typename F>
inline constexpr bool is_optional<std::optional<F>> = true;
}  // namespace detail

// One field of a record table: its name and the member it is stored in. An optional member
// may be left out of the map form.
template <auto Member>
constexpr auto field(std::string_view name) {
  using Traits = detail::member_traits<decltype(Member)>;
  using T = typename Traits::owner;
  using F = typename Traits::type;
  return FieldDesc<T>{
      name,
      detail::is_optional<F>,
      [](Writer& w, const T& obj) { Codec<F>::write(w, obj.*Member); },
      [](Reader& r, T& obj) -> Result<void> {
        auto v = Codec<F>::read(r);
        if (!v) return tl::unexpected(std::move(v.error()));
        obj.*Member = std::move(*v);
        return {};
      },
      [](std::uint8_t b, T& obj) -> Result<void> {
        auto v = Codec<F>::from_byte(b);
        if (!v) return tl::unexpected(std::move(v.error()));
        obj.*Member = std::move(*v);
        return {};
      },
  };
}

template <typename T, std::size_t N>
void write_record(Writer& w, const T& obj, const std::array<FieldDesc<T>, N>& fields) {
  w.array_header(N);
  for (const auto& f : fields) f.write(w, obj);
}

template <typename T, std::size_t N>
[[nodiscard]] Result<T> read_record(Reader& r, const RecordText& text,
                                    const std::array<FieldDesc<T>, N>& fields) {
  static_assert(N <= 64, "records have at most 64 fields");
  auto head = r.read_head();
  if (!head) return tl::unexpected(std::move(head.error()));
  T obj{};
  switch (head->kind) {
    case ItemKind::array: {
      if (auto lvl = r.enter(); !lvl) return tl::unexpected(std::move(lvl.error()));
      for (std::size_t k = 0; k < N; ++k) {
        if (k >= head->len) return tl::unexpected(DecodeError::invalid_length(k, text.length_text));
        if (auto ok = fields[k].read(r, obj); !ok) return tl::unexpected(std::move(ok.error()));
      }
      if (head->len > N) return tl::unexpected(DecodeError::length_mismatch(N));
      r.leave();
      return obj;
    }
    case ItemKind::map: {
      if (auto lvl = r.enter(); !lvl) return tl::unexpected(std::move(lvl.error()));
      std::array<std::string_view, N> names;
      for (std::size_t k = 0; k < N; ++k) names[k] = fields[k].name;
      std::uint64_t given = 0;
      for (std::uint32_t e = 0; e < head->len; ++e) {
        auto key = read_field_key(r, names.data(), N);
        if (!key) return tl::unexpected(std::move(key.error()));
        if (!*key) {
          if (auto ok = r.skip_value(); !ok) return tl::unexpected(std::move(ok.error()));
          continue;
        }
        const std::size_t k = **key;
        if (given & (std::uint64_t{1} << k)) {
          return tl::unexpected(DecodeError::duplicate_field(fields[k].name));
        }
        given |= std::uint64_t{1} << k;
        if (auto ok = fields[k].read(r, obj); !ok) return tl::unexpected(std::move(ok.error()));
      }
      for (std::size_t k = 0; k < N; ++k) {
        if (!(given & (std::uint64_t{1} << k)) && !fields[k].optional) {
          return tl::unexpected(DecodeError::missing_field(fields[k].name));
        }
      }
      r.leave();
      return obj;
    }
    case ItemKind::bin: {
      for (std::size_t k = 0; k < N; ++k) {
        if (k >= head->bytes.size()) {
          return tl::unexpected(DecodeError::invalid_length(k, text.length_text));
        }
        auto ok = fields[k].from_byte(static_cast<std::uint8_t>(head->bytes[k]), obj);
        if (!ok) return tl::unexpected(std::move(ok.error()));
      }
      return obj;
    }
    default:
      return tl::unexpected(reject(r, *head, text.expecting));
  }
}

// Codec of a record from its table; the table (the specialisation itself unless another is
// named) provides `text` and `fields`.
template <typename T, typename Table = Codec<T>>
struct RecordCodec {
  static void write(Writer& w, const T& v) { write_record(w, v, Table::fields); }
  [[nodiscard]] static Result<T> read(Reader& r) {
    return read_record(r, Table::text, Table::fields);
  }
  [[nodiscard]] static Result<T> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, Table::text.expecting));
  }
};

// ---- enumerations ----

enum class Shape : std::uint8_t {
  unit,     // no data: written as the bare name
  newtype,  // one value: a one-entry map from the name to the value
  record,   // named fields: a one-entry map from the name to the field record
};

template <typename T>
struct VariantDesc {
  std::string_view name;
  Shape shape;
  // Reads the payload (newtype, record) or just makes the value (unit).
  Result<T> (*read)(Reader&);
};

// A variant holding one value of type P (read by Codec<P>); T is constructible from P.
template <typename T, typename P>
constexpr VariantDesc<T> newtype_variant(std::string_view name) {
  return {name, Shape::newtype, [](Reader& r) -> Result<T> {
            auto p = Codec<P>::read(r);
            if (!p) return tl::unexpected(std::move(p.error()));
            return T{std::move(*p)};
          }};
}
// A variant whose fields are the record P (Codec<P> carries the variant's texts).
template <typename T, typename P>
constexpr VariantDesc<T> record_variant(std::string_view name) {
  return {name, Shape::record, [](Reader& r) -> Result<T> {
            auto p = Codec<P>::read(r);
            if (!p) return tl::unexpected(std::move(p.error()));
            return T{std::move(*p)};
          }};
}
// A variant without data, made as T{P{}}.
template <typename T, typename P>
constexpr VariantDesc<T> unit_variant(std::string_view name) {
  return {name, Shape::unit, [](Reader&) -> Result<T> { return T{P{}}; }};
}

// The variant names of a table, in declaration order (computed at compile time by the codecs,
// so that reading keeps no copy of them on the stack).
template <typename T, std::size_t N>
constexpr std::array<std::string_view, N> variant_names(const std::array<VariantDesc<T>, N>& v) {
  std::array<std::string_view, N> names{};
  for (std::size_t k = 0; k < N; ++k) names[k] = v[k].name;
  return names;
}

template <typename T, std::size_t N>
[[nodiscard]] Result<T> read_enum(Reader& r, const std::array<VariantDesc<T>, N>& variants,
                                  const NameSet& names) {
  auto in_map = open_enum(r);
  if (!in_map) return tl::unexpected(std::move(in_map.error()));
  auto index = read_variant_index(r, names);
  if (!index) return tl::unexpected(std::move(index.error()));
  const auto& v = variants[*index];
  if (*in_map) {
    if (v.shape == Shape::unit) {
      if (auto ok = read_unit_payload(r); !ok) return tl::unexpected(std::move(ok.error()));
    }
    return v.read(r);
  }
  if (v.shape == Shape::unit) return v.read(r);
  return tl::unexpected(DecodeError::invalid_type(
      found::unit_variant(), v.shape == Shape::newtype ? "newtype variant" : "struct variant"));
}

// Codec of an enumeration from its table; the table (the specialisation itself unless another
// is named) provides `expecting` ("enum FullSet") and `variants`; the specialisation provides
// `write`.
template <typename T, typename Table = Codec<T>>
struct EnumCodec {
  [[nodiscard]] static Result<T> read(Reader& r) {
    static constexpr auto names = variant_names(Table::variants);
    static constexpr NameSet set = make_name_set(names);
    return read_enum(r, Table::variants, set);
  }
  [[nodiscard]] static Result<T> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, Table::expecting));
  }
};

// Codec of a C++ enumeration whose variants carry no data; `names` in declaration order
// (the enumerators are 0, 1, ...).
template <typename E>
struct UnitEnumCodec {
  static void write(Writer& w, E v) {
    w.unit_variant(Codec<E>::names[static_cast<std::size_t>(v)]);
  }
  [[nodiscard]] static Result<E> read(Reader& r) {
    auto in_map = open_enum(r);
    if (!in_map) return tl::unexpected(std::move(in_map.error()));
    static constexpr NameSet set = make_name_set(Codec<E>::names);
    auto index = read_variant_index(r, set);
    if (!index) return tl::unexpected(std::move(index.error()));
    if (*in_map) {
      if (auto ok = read_unit_payload(r); !ok) return tl::unexpected(std::move(ok.error()));
    }
    return static_cast<E>(*index);
  }
  [[nodiscard]] static Result<E> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, Codec<E>::expecting));
  }
};

}  // namespace trelvon::msgpack

namespace trelvon::msgpack {
// A number that must be finite (the Float of workflow values and constants): any number form,
// as a double; NaN fails with "Number is NaN", an infinity with "Number is infinite".
[[nodiscard]] Result<double> read_finite_number(Reader& r);
}  // namespace trelvon::msgpack

namespace trelvon::msgpack {
// Writes the alternative held by `v` (a std::variant whose alternatives follow the table's
// order) as its variant: a one-entry map from the name to the payload, or the bare name for a
// variant without data.
template <typename... Ps, typename T, std::size_t N>
void write_variant(Writer& w, const std::variant<Ps...>& v,
                   const std::array<VariantDesc<T>, N>& variants) {
  static_assert(sizeof...(Ps) == N, "one table entry per alternative");
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        const auto& desc = variants[v.index()];
        if (desc.shape == Shape::unit) {
          w.unit_variant(desc.name);
        } else {
          w.variant_header(desc.name);
          Codec<P>::write(w, payload);
        }
      },
      v);
}
}  // namespace trelvon::msgpack

namespace trelvon::msgpack {
// Codecs defined in one source file. A table of a record or an enumeration names the codecs of
// everything it holds, so a specialisation with its table in a header makes every file that
// includes it compile the codecs of the whole type tree; a type with a deep tree declares its
// codec in its header with TRELVON_MSGPACK_DECLARE_CODEC and defines it in its library with
// TRELVON_MSGPACK_DEFINE_RECORD_CODEC or TRELVON_MSGPACK_DEFINE_VARIANT_CODEC from a table
// struct of its own (`text` and `fields`, or `expecting` and `variants`).
#define TRELVON_MSGPACK_DECLARE_CODEC(Type)                      \
  template <>                                                    \
  struct Codec<Type> {                                           \
    static void write(Writer& w, const Type& v);                 \
    [[nodiscard]] static Result<Type> read(Reader& r);           \
    [[nodiscard]] static Result<Type> from_byte(std::uint8_t b); \
  };

#define TRELVON_MSGPACK_DEFINE_RECORD_CODEC(Type, Table) \
  void Codec<Type>::write(Writer& w, const Type& v) {    \
    RecordCodec<Type, Table>::write(w, v);               \
  }                                                      \
  Result<Type> Codec<Type>::read(Reader& r) {            \
    return RecordCodec<Type, Table>::read(r);            \
  }                                                      \
  Result<Type> Codec<Type>::from_byte(std::uint8_t b) {  \
    return RecordCodec<Type, Table>::from_byte(b);       \
  }

// For a type whose `instruction` member is the std::variant of the table's alternatives.
#define TRELVON_MSGPACK_DEFINE_VARIANT_CODEC(Type, Table) \
  void Codec<Type>::write(Writer& w, const Type& v) {     \
    write_variant(w, v.instruction, Table::variants);     \
  }                                                       \
  Result<Type> Codec<Type>::read(Reader& r) {             \
    return EnumCodec<Type, Table>::read(r);               \
  }                                                       \
  Result<Type> Codec<Type>::from_byte(std::uint8_t b) {   \
    return EnumCodec<Type, Table>::from_byte(b);          \
  }
}  // namespace trelvon::msgpack
