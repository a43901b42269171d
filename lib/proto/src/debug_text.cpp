/*
 * Renders an ActionResult as one line of text, with payload and metadata written as lists of
 * decimal byte values.
 */
#include <trelvon/proto/debug_text.hpp>

#include <trelvon/proto/messages.pb.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace trelvon::proto {

namespace {
std::string byte_list(std::string_view bytes) {
  std::vector<unsigned> values;
  values.reserve(bytes.size());
  // Going through unsigned char keeps bytes from 0x80 up positive where char is signed: 0xff
  // prints as 255.
  for (char c : bytes) values.push_back(static_cast<unsigned char>(c));
  return fmt::format("[{}]", fmt::join(values, ", "));
}
}  // namespace

std::string debug_text(const messages::ActionResult& result) {
  return fmt::format(
      "ActionResult {{ payload: {}, worker_start_ns: {}, worker_end_ns: {}, metadata: {} }}",
      byte_list(result.payload()), result.worker_start_ns(), result.worker_end_ns(),
      byte_list(result.metadata()));
}

}  // namespace trelvon::proto
