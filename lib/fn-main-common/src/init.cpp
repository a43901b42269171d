#include <trelvon/fn_main_common/init.hpp>

#include <trelvon/env/env.hpp>
#include <trelvon/log/log.hpp>

#include <fmt/format.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace trelvon::fn_main_common {
namespace {

// The value kind of TRELVON_LOG: trimmed, non-empty, target-filter syntax.
struct LogFilterKind {
  using value_type = log::Filter;
  static tl::expected<log::Filter, env::ParseError> parse(std::string_view text) {
    auto parsed = log::Filter::parse(text);
    if (!parsed) return tl::unexpected(env::ParseError{parsed.error().message});
    return std::move(*parsed);
  }
};

std::atomic<bool> hooks_installed{false};

// Uncaught exceptions (in any thread) end the process through here, printed like a report.
[[noreturn]] void on_terminate() {
  std::string what = "std::terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = fmt::format("uncaught exception: {}", e.what());
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  std::string text = fmt::format("Error: {}\n", what);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

bool color_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color == nullptr || no_color[0] == '\0') return true;
  // A value that is not valid UTF-8 counts as unset.
  auto valid = env::maybe<env::Secret>("NO_COLOR");
  return !valid.has_value();
}

}  // namespace

std::string InitError::message() const {
  if (const auto* l = std::get_if<LogSubscriber>(&kind)) return "log subscriber: " + l->cause;
  return "report hooks: " + std::get<ReportHooks>(kind).cause;
}

std::vector<std::string> InitError::causes() const {
  if (const auto* l = std::get_if<LogSubscriber>(&kind)) return {l->cause};
  return {std::get<ReportHooks>(kind).cause};
}

std::string InitError::debug() const {
  if (const auto* l = std::get_if<LogSubscriber>(&kind)) {
    return fmt::format("LogSubscriber({:?})", l->cause);
  }
  return fmt::format("ReportHooks({:?})", std::get<ReportHooks>(kind).cause);
}

log::Filter fmt_filter() {
  auto filter = env::or_else<LogFilterKind>("TRELVON_LOG", [] { return log::Filter{}; });
  if (filter) return std::move(*filter);
  std::string notice = fmt::format("Ignoring `TRELVON_LOG`: {}\n", filter.error().message());
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
  return log::Filter{};
}

tl::expected<void, InitError> init() {
  bool expected = false;
  if (!hooks_installed.compare_exchange_strong(expected, true)) {
    return tl::unexpected(
        InitError{InitError::ReportHooks{"the error report hooks were already installed"}});
  }
  std::set_terminate(on_terminate);

  log::Settings settings{fmt_filter(), color_from_env()};
  if (!log::install(std::move(settings))) {
    return tl::unexpected(
        InitError{InitError::LogSubscriber{"a global logger has already been installed"}});
  }
  return {};
}

void print_error_report(const report_error::Report& report) {
  std::string text = "Error: " + report.render() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

tl::expected<void, std::string> hide_credentials_from_other_processes() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return tl::unexpected(std::strerror(errno));
  return {};
}

}  // namespace trelvon::fn_main_common
