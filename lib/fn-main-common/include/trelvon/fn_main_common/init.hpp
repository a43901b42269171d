// Process start-up shared by trelvon-node and trelvon-bridge.
//
//   int main() {
//     if (auto r = trelvon::fn_main_common::init(); !r) {
//       trelvon::fn_main_common::print_error_report(Report::from(r.error()));
//       return 1;
//     }
//     ...
//   }
//
// `init` is called once, first, on the main thread before any other thread starts.
#pragma once

#include <trelvon/log/filter.hpp>
#include <trelvon/report_error/report.hpp>

#include <tl/expected.hpp>

#include <string>
#include <variant>
#include <vector>

namespace trelvon::fn_main_common {

struct InitError {
  // Installing the logger failed: one was installed already.
  struct LogSubscriber {
    std::string cause;
  };
  // Installing the error-report hooks failed: they were installed already.
  struct ReportHooks {
    std::string cause;
  };
  std::variant<LogSubscriber, ReportHooks> kind;

  std::string message() const;  // "log subscriber: {}" | "report hooks: {}"
  std::vector<std::string> causes() const;
  std::string debug() const;  // "LogSubscriber(...)" | "ReportHooks(...)"
};

[[nodiscard]] tl::expected<void, InitError> init();

// The filter from TRELVON_LOG; a bad value prints "Ignoring `TRELVON_LOG`: {}" on standard
// error and yields the default (INFO for every target). Never fails.
log::Filter fmt_filter();

// The hint of a connection to the database that failed at start, written last in the exit
// report: both programs take their database from TRELVON_DATABASE_URL, in either of libpq's
// forms.
inline constexpr const char* database_url_hint =
    "The database is the one TRELVON_DATABASE_URL names, as a URL "
    "(postgresql://USER:PASSWORD@HOST:PORT/DATABASE) or in libpq's keyword form "
    "(host=HOST port=PORT dbname=DATABASE user=USER password=PASSWORD): check its host, port, "
    "user and password.";

// Makes the process non-dumpable (`prctl(PR_SET_DUMPABLE, 0)`): its /proc files that hold the
// credentials it was given (environ, mem, maps; the database URL and PGPASSWORD arrive in its
// environment) become readable to root only, not to other processes of its own user, such as
// the actions its workers run. It also takes no core dumps, and tools that attach to it (gdb,
// perf) need root. Called first in `main`, before any worker starts; the variables are left in
// the environment (libpq reads PGPASSWORD at every new connection). Fails with the system's
// error text.
[[nodiscard]] tl::expected<void, std::string> hide_credentials_from_other_processes();

// Writes "Error: " and the rendered report to standard error.
void print_error_report(const report_error::Report& report);

}  // namespace trelvon::fn_main_common
