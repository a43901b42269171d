// Structured logging: one human-readable line per event on standard output.
//
//   static const trelvon::log::Logger logger{"trelvon_execution_driver"};
//   logger.info("instance revived", {{"instance_id", id}, {"count", n}});
//
//   trelvon::log::Span span{"drive_one", {{"instance_id", id}}};  // until end of scope
//   auto carried = trelvon::log::current_span();                   // hand to another thread
//   std::thread t([carried] { trelvon::log::SpanScope scope{carried}; ... });
//
// Thread safety: every function may be called from any thread. Lines are formatted into one
// buffer and written with a single write under a process-wide mutex, then flushed, so lines
// of different threads never interleave.
//
// Before `install` is called, events at INFO and above go to standard output uncoloured, so
// that tests and tools get output without set-up.
#pragma once

#include <trelvon/log/filter.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::log {

// One named field of an event or a span. The value is formatted when the field is built.
struct Field {
  std::string_view name;
  std::string value;

  template <typename T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
};

using Fields = std::vector<Field>;

// A span as seen by the formatter: name, its fields already rendered, and its parent.
struct SpanData {
  std::string name;
  std::string fields;  // "a=1 b=2", empty when the span has none
  std::shared_ptr<const SpanData> parent;
};
using SpanRef = std::shared_ptr<const SpanData>;

// The innermost span entered on this thread, or null.
SpanRef current_span();

// Enters a new span (child of the current one) for the lifetime of the object.
class Span {
 public:
  Span(std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanRef& ref() const { return self_; }

 private:
  SpanRef self_;
  SpanRef previous_;
};

// Makes a span carried from another thread the current one for the lifetime of the object.
class SpanScope {
 public:
  explicit SpanScope(SpanRef span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  SpanRef previous_;
};

// Where formatted lines go. The default writes to standard output.
using Sink = std::function<void(std::string_view line)>;

struct Settings {
  Filter filter;
  bool color = true;
};

// Installs the process-wide filter and colour choice. Returns false (and changes nothing)
// when called a second time.
[[nodiscard]] bool install(Settings settings);

// For tests: replaces the sink (null restores standard output) and the filter without the
// once-only rule of `install`.
void set_sink_for_testing(Sink sink);
void set_filter_for_testing(Filter filter, bool color = false);

[[nodiscard]] bool enabled(Level level, std::string_view target);

// Writes one event if the filter lets it through.
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields);

// The pure formatting of one line (no trailing line break), exposed for tests.
std::string format_line(std::int64_t unix_micros, Level level, const SpanData* span,
                        std::string_view target, std::string_view message, const Fields& fields,
                        bool color);

// "2026-12-13T15:05:37.123456Z"
std::string format_rfc3339_micros(std::int64_t unix_micros);

class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}

  std::string_view target() const { return target_; }
  bool enabled(Level level) const { return log::enabled(level, target_); }

  void log(Level level, std::string_view message, const Fields& fields = {}) const {
    if (enabled(level)) emit(level, target_, message, fields);
  }
  void trace(std::string_view m, const Fields& f = {}) const { log(Level::trace, m, f); }
  void debug(std::string_view m, const Fields& f = {}) const { log(Level::debug, m, f); }
  void info(std::string_view m, const Fields& f = {}) const { log(Level::info, m, f); }
  void warn(std::string_view m, const Fields& f = {}) const { log(Level::warn, m, f); }
  void error(std::string_view m, const Fields& f = {}) const { log(Level::error, m, f); }

 private:
  std::string_view target_;
};

}  // namespace trelvon::log
