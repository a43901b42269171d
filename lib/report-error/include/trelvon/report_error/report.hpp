// Error reports with cause chains.
//
// Any component error type that has `std::string message() const` can become a report.
// When it also has `std::vector<std::string> causes() const` (its chain of causes, nearest
// first, each a message of its own), the chain is kept.
//
//   auto report = Report::from(MyError{...});           // location = this line
//   report.render();   // "msg\n\nCaused by:\n   0: cause\n\nLocation:\n    file.cpp:12"
//   std::move(report).with_hint("check X");  // rendered last, after a blank line
//   if (auto* e = report.downcast<StoppedError>()) ...
//
// Reports are values: copyable, movable, safe to hand between threads.
#pragma once

#include <any>
#include <concepts>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace trelvon::report_error {

template <typename E>
concept Describable = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

template <typename E>
concept HasCauses = requires(const E& e) {
  { e.causes() } -> std::convertible_to<std::vector<std::string>>;
};

class Report {
 public:
  // A report of a bare message (no cause, no typed error).
  static Report msg(std::string message,
                    std::source_location location = std::source_location::current());

  template <Describable E>
  static Report from(E error, std::source_location location = std::source_location::current()) {
    Report r;
    r.message_ = error.message();
    if constexpr (HasCauses<E>) r.causes_ = error.causes();
    r.location_ = location;
    r.top_ = std::move(error);
    return r;
  }

  // A new report whose top message is `context` and whose first cause is this report's top.
  [[nodiscard]] Report wrap(std::string context,
                            std::source_location location = std::source_location::current()) &&;

  // This report with a line for the reader, written after everything else (what to check or
  // change); a later `wrap` keeps it.
  [[nodiscard]] Report with_hint(std::string hint) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const std::source_location& location() const { return location_; }
  const std::string& hint() const { return hint_; }

  // The top error if it is an E, else null.
  template <typename E>
  const E* downcast() const {
    return std::any_cast<E>(&top_);
  }

  // Message, numbered causes, location and the hint, if any (the form written after "Error: "
  // at exit).
  std::string render() const;
  // "Report { message: ..., causes: [...] }"
  std::string debug() const;

 private:
  Report() = default;
  std::string message_;
  std::vector<std::string> causes_;
  std::source_location location_;
  std::string hint_;
  std::any top_;
};

// The error type of supervised tasks: one report.
class ReportError {
 public:
  explicit ReportError(Report report) : report_(std::move(report)) {}

  const Report& report() const { return report_; }
  // Display: the report's top message.
  std::string message() const { return report_.message(); }
  // Source: the report's first cause onwards.
  std::vector<std::string> causes() const { return report_.causes(); }
  // "ReportError(" + the report's debug form + ")"
  std::string debug() const;

 private:
  Report report_;
};

}  // namespace trelvon::report_error
