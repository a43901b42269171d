// Reading a route's query string and path parameters into its typed fields.
//
//   struct SeriesQuery { Timestamp from; Timestamp to; NonZeroSeconds bucket_seconds; };
//   SeriesQuery q;
//   auto read = query::parse(request.query, {query::required("from", q.from),
//                                            query::required("to", q.to),
//                                            query::required("bucket_seconds", q.bucket_seconds)});
//   if (!read) return read.error().response();   // 400 "Failed to deserialize query string: ..."
//
// Rules: the text is split into name/value pairs at '&' and '=' and form-decoded ('+' is a
// blank); names that no field takes are ignored; in pair order, a name given twice is refused
// with "duplicate field `{}`" and a value its type refuses with "{field}: {type's message}";
// then the first missing required field (in field order) with "missing field `{}`"; then
// each field's own check (a `Limit`'s range). The first refusal ends the parse.
//
// A field type `T` has `static tl::expected<T, std::string> from_query(std::string_view)` and
// may have `tl::expected<void, std::string> validate() const`.
#pragma once

#include <trelvon/http_router/message.hpp>
#include <trelvon/timestamp/timestamp.hpp>

#include <tl/expected.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::http_api_types::query {

template <typename T>
concept QueryValue = requires(std::string_view text) {
  { T::from_query(text) } -> std::same_as<tl::expected<T, std::string>>;
};

template <typename T>
concept Validated = requires(const T& t) {
  { t.validate() } -> std::same_as<tl::expected<void, std::string>>;
};

// A refused query string.
struct QueryRejection {
  std::string reason;  // "missing field `from`"
  // "Failed to deserialize query string: {reason}"
  [[nodiscard]] std::string message() const;
  // 400 with the message as plain text.
  [[nodiscard]] http_router::Response response() const;
};

// One field of a query structure.
struct Field {
  std::string_view name;
  bool required = true;
  std::function<tl::expected<void, std::string>(std::string_view)> read;
  std::function<tl::expected<void, std::string>()> validate;
};

template <QueryValue T>
Field required(std::string_view name, T& out) {
  Field f{name,
          true,
          [&out](std::string_view text) -> tl::expected<void, std::string> {
            auto v = T::from_query(text);
            if (!v) return tl::unexpected(std::move(v.error()));
            out = std::move(*v);
            return {};
          },
          {}};
  if constexpr (Validated<T>) f.validate = [&out] { return out.validate(); };
  return f;
}

template <QueryValue T>
Field optional(std::string_view name, std::optional<T>& out) {
  Field f{name,
          false,
          [&out](std::string_view text) -> tl::expected<void, std::string> {
            auto v = T::from_query(text);
            if (!v) return tl::unexpected(std::move(v.error()));
            out = std::move(*v);
            return {};
          },
          {}};
  if constexpr (Validated<T>) {
    f.validate = [&out]() -> tl::expected<void, std::string> {
      if (!out) return {};
      return out->validate();
    };
  }
  return f;
}

[[nodiscard]] tl::expected<void, QueryRejection> parse(std::string_view query,
                                                       std::vector<Field> fields);

// A range whose start lies after its end: "{from_name}: after `{to_name}`". A start equal to
// the end is an empty range, not a refusal.
[[nodiscard]] tl::expected<void, QueryRejection> not_after(std::string_view from_name,
                                                           trelvon::timestamp::UtcMicros from,
                                                           std::string_view to_name,
                                                           trelvon::timestamp::UtcMicros to);

// A value that read but names nothing the route can take: "{name}: {reason}".
[[nodiscard]] QueryRejection refused(std::string_view name, std::string_view reason);

// A refused path parameter.
struct PathRejection {
  std::string name;
  std::string value;
  std::string reason;
  // "Invalid URL: Cannot parse `{name}` with value `{value}`: {reason}"
  [[nodiscard]] std::string message() const;
  [[nodiscard]] http_router::Response response() const;
};

// The matched route's `{name}` segment read as `T`.
template <QueryValue T>
[[nodiscard]] tl::expected<T, PathRejection> path_param(const http_router::Request& request,
                                                        std::string_view name) {
  const auto text = request.path_param(name);
  if (!text) return tl::unexpected(PathRejection{std::string(name), "", "missing"});
  auto v = T::from_query(*text);
  if (!v) return tl::unexpected(PathRejection{std::string(name), std::string(*text), v.error()});
  return std::move(*v);
}

}  // namespace trelvon::http_api_types::query
