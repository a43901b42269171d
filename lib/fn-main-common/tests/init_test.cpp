#include <trelvon/fn_main_common/init.hpp>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace trelvon::fn_main_common {
namespace {

struct FilterCase {
  std::string name;
  std::optional<std::string> value;
  bool notice;
  log::Level level;
  std::string target;
  bool passes;
};

TEST(FmtFilter, FromEnvironment) {
  const FilterCase cases[] = {
      {"unset: info passes", std::nullopt, false, log::Level::info, "x", true},
      {"unset: debug dropped", std::nullopt, false, log::Level::debug, "trelvon_node", false},
      {"blanks: notice and default", "   ", true, log::Level::debug, "x", false},
      {"two directives", "info,trelvon_node=debug", false, log::Level::debug,
       "trelvon_node::config", true},
      {"two directives other target", "info,trelvon_node=debug", false, log::Level::debug,
       "trelvon_bridge", false},
      {"garbage: notice and default", "a=loud", true, log::Level::info, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      ::setenv("TRELVON_LOG", c.value->c_str(), 1);
    } else {
      ::unsetenv("TRELVON_LOG");
    }
    testing::internal::CaptureStderr();
    log::Filter filter = fmt_filter();
    std::string err = testing::internal::GetCapturedStderr();
    if (c.notice) {
      EXPECT_TRUE(
          err.starts_with("Ignoring `TRELVON_LOG`: error reading TRELVON_LOG env var: "
                          "unable to parse: "))
          << err;
      EXPECT_TRUE(err.ends_with("\n"));
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(filter.passes(c.level, c.target), c.passes);
  }
  ::unsetenv("TRELVON_LOG");
}

TEST(Init, SecondCallFailsWithReportHooks) {
  ASSERT_TRUE(init().has_value());
  auto second = init();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<InitError::ReportHooks>(second.error().kind));
  EXPECT_EQ(second.error().message(),
            "report hooks: the error report hooks were already installed");
}

// The process is no longer dumpable (its /proc files that hold credentials are root's). In a
// child of its own, so that the test process stays dumpable: it exits with 0 when it was
// dumpable before the call and is not after.
TEST(HideCredentials, TheProcessIsNoLongerDumpable) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::prctl(PR_GET_DUMPABLE) != 1) ::_exit(2);
    if (!hide_credentials_from_other_processes()) ::_exit(3);
    if (::prctl(PR_GET_DUMPABLE) != 0) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace trelvon::fn_main_common
