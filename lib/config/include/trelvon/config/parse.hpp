// Value kinds of the node's settings that the environment reader does not provide.
//
//   auto modules = env::or_parse<parse::CommaSeparated>("TRELVON_USER_MODULE", "");
//
// `CommaSeparated`: the text split at every comma (nothing escapes one), each piece trimmed of
// Unicode white space at both ends, empty pieces dropped, the rest kept in order (duplicates
// included). Never rejects a text.
#pragma once

#include <trelvon/env/kinds.hpp>

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace trelvon::config::parse {

struct CommaSeparated {
  using value_type = std::vector<std::string>;
  static tl::expected<value_type, env::ParseError> parse(std::string_view text);
};

}  // namespace trelvon::config::parse
