/*
 * Builds reports and turns them into text. Wrapping moves the old message to the front of the
 * cause chain, so rendering and the debug form can simply walk the chain from nearest to deepest.
 */
#include <trelvon/report_error/report.hpp>

#include <fmt/format.h>

namespace trelvon::report_error {

Report Report::msg(std::string message, std::source_location location) {
  Report r;
  r.message_ = std::move(message);
  r.location_ = location;
  return r;
}

// Consumes this report: message "b" with cause "a", wrapped in "c", becomes "c" with causes "b",
// "a". The typed error is not carried over, so `downcast` on the result gives null.
Report Report::wrap(std::string context, std::source_location location) && {
  Report r;
  r.message_ = std::move(context);
  r.causes_.reserve(causes_.size() + 1);
  r.causes_.push_back(std::move(message_));
  for (auto& c : causes_) r.causes_.push_back(std::move(c));
  r.location_ = location;
  r.hint_ = std::move(hint_);
  return r;
}

Report Report::with_hint(std::string hint) && {
  hint_ = std::move(hint);
  return std::move(*this);
}

std::string Report::render() const {
  std::string out = message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      out += fmt::format("\n   {}: {}", i, causes_[i]);
    }
  }
  out += fmt::format("\n\nLocation:\n    {}:{}", location_.file_name(), location_.line());
  if (!hint_.empty()) out += "\n\n" + hint_;
  return out;
}

std::string Report::debug() const {
  // Doubled braces print as single ones, and {:?} quotes and escapes the text.
  std::string out = fmt::format("Report {{ message: {:?}, causes: [", message_);
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:?}", causes_[i]);
  }
  out += "] }";
  return out;
}

std::string ReportError::debug() const {
  return "ReportError(" + report_.debug() + ")";
}

}  // namespace trelvon::report_error
