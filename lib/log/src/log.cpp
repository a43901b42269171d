/*
 * Decides whether an event passes, renders it as one line and writes it, with a per-thread chain
 * of spans as context. An event is tested against the atomic floor, then against the shared
 * filter, is formatted, and goes to the sink or standard output under the write mutex. Filter,
 * colour and sink are process-wide, while the current span is thread-local and reaches another
 * thread only through a carried SpanRef. Span and SpanScope objects must end in reverse order of
 * creation on their own thread, since each destructor restores the span saved at construction.
 */
#include <trelvon/log/log.hpp>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace trelvon::log {
namespace {

// Two separate mutexes let threads check the filter while another thread is still busy writing a
// line.
struct State {
  std::mutex write_mutex;
  Sink sink;  // null: standard output
  std::atomic<bool> installed{false};

  std::mutex filter_mutex;
  std::shared_ptr<const Filter> filter = std::make_shared<Filter>();
  std::atomic<bool> color{false};
  // Cheap early out: events below this level never pass any directive.
  std::atomic<std::uint8_t> floor{static_cast<std::uint8_t>(Threshold::info)};
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during static teardown
  return *s;
}

// Null while the thread is in no span; a new thread starts that way.
thread_local SpanRef current;

constexpr std::string_view reset = "\x1b[0m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    case Level::error:
      return "\x1b[31m";
  }
  return "";
}

void append_fields(std::string& out, const Fields& fields) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(f.name);
    out.push_back('=');
    out.append(f.value);
  }
}

void set_filter(Filter filter, bool color) {
  auto& s = state();
  // Must be read before the filter is moved from below.
  std::uint8_t floor = static_cast<std::uint8_t>(filter.most_verbose());
  {
    std::lock_guard lock(s.filter_mutex);
    s.filter = std::make_shared<Filter>(std::move(filter));
  }
  s.floor.store(floor, std::memory_order_relaxed);
  s.color.store(color, std::memory_order_relaxed);
}

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SpanRef current_span() {
  return current;
}

// Fields are rendered once here, so every line logged inside the span reuses the same text.
Span::Span(std::string_view name, std::initializer_list<Field> fields) : previous_(current) {
  auto data = std::make_shared<SpanData>();
  data->name = std::string(name);
  Fields list(fields);
  append_fields(data->fields, list);
  // The child shares ownership of its parent, so a carried span keeps its whole chain alive after
  // the Span objects are gone.
  data->parent = previous_;
  self_ = std::move(data);
  current = self_;
}

Span::~Span() {
  current = std::move(previous_);
}

// A null span is allowed and leaves the thread without a span for the scope.
SpanScope::SpanScope(SpanRef span) : previous_(current) {
  current = std::move(span);
}

SpanScope::~SpanScope() {
  current = std::move(previous_);
}

bool install(Settings settings) {
  auto& s = state();
  bool expected = false;
  // The atomic exchange lets exactly one caller through even when several race; the others return
  // before touching the filter.
  if (!s.installed.compare_exchange_strong(expected, true)) return false;
  set_filter(std::move(settings.filter), settings.color);
  return true;
}

void set_sink_for_testing(Sink sink) {
  auto& s = state();
  // Waits for a line being delivered, so the old sink is no longer called once this returns.
  std::lock_guard lock(s.write_mutex);
  s.sink = std::move(sink);
}

void set_filter_for_testing(Filter filter, bool color) {
  set_filter(std::move(filter), color);
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  // Drops most verbose events without taking the lock or looking at the target.
  if (static_cast<std::uint8_t>(level) < s.floor.load(std::memory_order_relaxed)) return false;
  std::shared_ptr<const Filter> filter;
  {
    // Only the pointer is copied under the lock. The copy keeps this filter alive during matching
    // even if set_filter replaces it meanwhile.
    std::lock_guard lock(s.filter_mutex);
    filter = s.filter;
  }
  return filter->passes(level, target);
}

std::string format_rfc3339_micros(std::int64_t unix_micros) {
  std::int64_t secs = unix_micros / 1'000'000;
  std::int64_t micros = unix_micros % 1'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 gives 0 seconds and -1
  // micros, corrected to -1 seconds and 999999 micros.
  if (micros < 0) {
    micros += 1'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills the local tm, so threads can format at once without sharing a static result.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string format_line(std::int64_t unix_micros, Level level, const SpanData* span,
                        std::string_view target, std::string_view message, const Fields& fields,
                        bool color) {
  std::string out;
  out.reserve(128);
  if (color) out.append("\x1b[2m");
  out.append(format_rfc3339_micros(unix_micros));
  if (color) out.append(reset);
  out.push_back(' ');
  if (color) out.append(level_color(level));
  out.append(level_text(level));
  if (color) out.append(reset);
  out.push_back(' ');

  // Spans from the outermost inwards.
  std::vector<const SpanData*> chain;
  // Parent links run from the innermost span outwards, hence the collection here and the reverse
  // walk below.
  for (const SpanData* s = span; s != nullptr; s = s->parent.get()) chain.push_back(s);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (color) out.append("\x1b[1m");
    out.append((*it)->name);
    if (color) out.append(reset);
    if (!(*it)->fields.empty()) {
      out.push_back('{');
      out.append((*it)->fields);
      out.push_back('}');
    }
    out.append(": ");
  }
  if (color) out.append("\x1b[2m");
  out.append(target);
  out.push_back(':');
  if (color) out.append(reset);
  out.push_back(' ');
  out.append(message);
  if (!fields.empty()) {
    out.push_back(' ');
    // Colour codes wrap each name here, which the plain append_fields cannot do; the spacing of
    // the two branches must stay the same.
    if (color) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.append("\x1b[3m");
        out.append(fields[i].name);
        out.append(reset);
        out.push_back('=');
        out.append(fields[i].value);
      }
    } else {
      append_fields(out, fields);
    }
  }
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  // Logger::log has already checked, but emit can also be called directly.
  if (!enabled(level, target)) return;
  auto& s = state();
  // Formatting happens before the lock is taken, so threads wait for each other only during
  // output.
  std::string line = format_line(now_micros(), level, current.get(), target, message, fields,
                                 s.color.load(std::memory_order_relaxed));
  std::lock_guard lock(s.write_mutex);
  // The sink gets the line without a line break and runs under write_mutex, which is not
  // recursive, so a sink must not emit events itself.
  if (s.sink) {
    s.sink(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace trelvon::log
