// TryConvert: the one-operation interface of a conversion between the engine's types and wire
// messages.
//
//   struct Converter {
//     [[nodiscard]] tl::expected<Out, Error> try_convert(const In& in) const;
//   };
//   static_assert(TryConvert<Converter, Out, Error, const In&>);
//
// Converters are stateless: any thread may use one, and one value may be used by many threads
// at once. A converter may offer several inputs as overloads of `try_convert`, and an input may
// come in several parts (the trailing parameters of the concept). A conversion that cannot fail
// has the error type `Infallible`.
#pragma once

#include <tl/expected.hpp>

#include <concepts>
#include <string>
#include <utility>

namespace trelvon::convert_core {

template <typename C, typename Out, typename Err, typename... In>
concept TryConvert = requires(const C& converter, In&&... input) {
  { converter.try_convert(std::forward<In>(input)...) } -> std::same_as<tl::expected<Out, Err>>;
};

// The error of a conversion that cannot fail. No value of it can be made, so an
// `expected<T, Infallible>` always holds its value.
class Infallible {
 public:
  Infallible() = delete;
  [[nodiscard]] std::string message() const { return {}; }
  [[nodiscard]] std::string debug() const { return "Infallible"; }
};

}  // namespace trelvon::convert_core
