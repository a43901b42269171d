// Helpers of the conversion tests: messages from protobuf text format, values by shorthand.
#pragma once

#include <trelvon/vm_value/value.hpp>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelvon::vm_value_python_convert_proto::test {

using vm_value::Dict;
using vm_value::PromiseStateId;
using vm_value::PromiseValue;
using vm_value::ReadyValue;

// M cannot be deduced from the argument, so callers name it, as in parse<pv::Value>(...).
template <typename M>
M parse(const std::string& text) {
  M m;
  // This check does not stop the test: on malformed text the failure is recorded with the text,
  // and the message is still returned.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// The text form of a message, for failure output and comparisons.
template <typename M>
std::string text(const M& m) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  // Single-line output keeps a whole message on one line of a failure report.
  printer.SetSingleLineMode(true);
  printer.PrintToString(m, &out);
  return out;
}

inline ReadyValue i(std::int64_t v) {
  return ReadyValue::from_int(v);
}
inline ReadyValue s(std::string v) {
  return ReadyValue::from_string(std::move(v));
}
inline ReadyValue none() {
  return ReadyValue::none();
}
inline PromiseValue pending(std::uint64_t id) {
  return PromiseValue::pending(PromiseStateId{id});
}
inline ReadyValue list(std::vector<PromiseValue> items) {
  return ReadyValue::from_list(std::move(items));
}
inline ReadyValue dict(std::vector<std::pair<std::string, PromiseValue>> entries) {
  Dict d;
  // Pairs are inserted in the order given, and a later pair with the same key replaces the earlier
  // value. The vector is taken by value, so its elements can be moved out.
  for (auto& [k, v] : entries) d.insert_or_assign(k, std::move(v));
  return ReadyValue::from_dict(std::move(d));
}
inline ReadyValue exception(std::string type_id, PromiseValue details) {
  // make_exception returns a PromiseValue, and ready() takes the ReadyValue out of it.
  return PromiseValue::make_exception(std::move(type_id), std::move(details)).ready();
}

}  // namespace trelvon::vm_value_python_convert_proto::test
