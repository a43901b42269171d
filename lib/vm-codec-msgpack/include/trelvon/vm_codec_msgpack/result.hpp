// Stored form of a two-way outcome, `tl::expected<T, E>`, as the enumeration "Result" with the
// variants "Ok" (the value) and "Err" (the error): the action outcome result blob is
// `tl::expected<ActionCallOutcome, ActionCallLossError>` in this form.
//
//   81 a2 "Ok" <T>   or   81 a3 "Err" <E>
//
// Reading follows the enumeration rules of every stored blob: the variant by name ("Ok", "Err",
// as text or binary) or by position (0, 1); both variants carry content, so a bare identifier
// fails with "invalid type: unit variant, expected newtype variant".
#pragma once

#include <trelvon/msgpack/codec.hpp>

#include <tl/expected.hpp>

#include <array>
#include <string_view>

namespace trelvon::msgpack {

template <typename T, typename E>
struct Codec<tl::expected<T, E>> {
  using Value = tl::expected<T, E>;
  static constexpr std::string_view expecting = "enum Result";
  static constexpr std::array<VariantDesc<Value>, 2> variants{{
      {"Ok", Shape::newtype,
       [](Reader& r) -> Result<Value> {
         auto v = Codec<T>::read(r);
         if (!v) return tl::unexpected(std::move(v.error()));
         return Value{std::move(*v)};
       }},
      {"Err", Shape::newtype,
       [](Reader& r) -> Result<Value> {
         auto e = Codec<E>::read(r);
         if (!e) return tl::unexpected(std::move(e.error()));
         return Value{tl::unexpect, std::move(*e)};
       }},
  }};

  static void write(Writer& w, const Value& v) {
    if (v) {
      w.variant_header("Ok");
      Codec<T>::write(w, *v);
    } else {
      w.variant_header("Err");
      Codec<E>::write(w, v.error());
    }
  }
  [[nodiscard]] static Result<Value> read(Reader& r) {
    static constexpr auto names = variant_names(variants);
    return read_enum(r, variants, names);
  }
  [[nodiscard]] static Result<Value> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, expecting));
  }
};

}  // namespace trelvon::msgpack
