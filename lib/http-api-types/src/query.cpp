/*
 * Matches the pairs of a query string to the caller's fields and turns refusals into 400 text
 * responses. `parse` reads the pairs, then looks for missing required fields, then runs the
 * fields' own checks. Values go through each field's callback straight into the caller's
 * variables, so earlier ones may already be changed when a later pair is refused.
 */
#include <trelvon/http_api_types/query.hpp>

#include <fmt/format.h>

#include <set>

namespace trelvon::http_api_types::query {

std::string QueryRejection::message() const {
  // What the client sent is shown only in printable form.
  return http_router::printable("Failed to deserialize query string: " + reason);
}

http_router::Response QueryRejection::response() const {
  return http_router::Response::text(400, message());
}

tl::expected<void, QueryRejection> not_after(std::string_view from_name,
                                             trelvon::timestamp::UtcMicros from,
                                             std::string_view to_name,
                                             trelvon::timestamp::UtcMicros to) {
  if (from.micros <= to.micros) return {};
  return tl::unexpected(QueryRejection{fmt::format("{}: after `{}`", from_name, to_name)});
}

QueryRejection refused(std::string_view name, std::string_view reason) {
  return QueryRejection{fmt::format("{}: {}", name, reason)};
}

std::string PathRejection::message() const {
  return http_router::printable(
      fmt::format("Invalid URL: Cannot parse `{}` with value `{}`: {}", name, value, reason));
}

http_router::Response PathRejection::response() const {
  return http_router::Response::text(400, message());
}

tl::expected<void, QueryRejection> parse(std::string_view query, std::vector<Field> fields) {
  // Holds views of the fields' own names, since the decoded name is gone after each turn.
  std::set<std::string_view> seen;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without the npos case, `amp + 1` would wrap to 0 and the last pair would repeat forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto raw_name = pair.substr(0, eq);
    // A pair without '=' has an empty value, so `limit` reads like `limit=`.
    const auto raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto name = http_router::percent_decode(raw_name, true);
    auto value = http_router::percent_decode(raw_value, true);
    // Form decoding keeps a malformed escape as it stands.
    const std::string name_text = name ? *name : std::string(raw_name);
    const std::string value_text = value ? *value : std::string(raw_value);
    Field* field = nullptr;
    for (auto& f : fields) {
      if (f.name == name_text) field = &f;
    }
    if (field == nullptr) continue;
    // Comes before the read, so a repeated name is refused whatever its second value holds.
    if (!seen.insert(field->name).second) {
      return tl::unexpected(QueryRejection{fmt::format("duplicate field `{}`", field->name)});
    }
    if (auto read = field->read(value_text); !read) {
      return tl::unexpected(QueryRejection{fmt::format("{}: {}", field->name, read.error())});
    }
  }
  for (const auto& f : fields) {
    if (f.required && !seen.contains(f.name)) {
      return tl::unexpected(QueryRejection{fmt::format("missing field `{}`", f.name)});
    }
  }
  // Runs after the missing-field pass: `limit=0` without a required `from` reports the missing
  // field, not the range.
  for (const auto& f : fields) {
    // Types without `validate` leave this function empty, and calling it would throw.
    if (!f.validate) continue;
    if (auto valid = f.validate(); !valid) return tl::unexpected(QueryRejection{valid.error()});
  }
  return {};
}

}  // namespace trelvon::http_api_types::query
