/*
 * Tests runner detection, the environment filter, the spawn arguments and prepare. The detection
 * tests build real files in a temporary directory and read the log lines to see which candidates
 * were rejected. The filter and argument tests pass in literal values, while the prepare tests
 * change this process's environment and must undo that before they end, since later tests in the
 * same process would see it.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/worker_python/worker_command.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace trelvon::worker_python {
namespace {

namespace fs = std::filesystem;

// A scratch directory named after the process id, so test processes running side by side do not
// collide. Two instances alive at once in one process would share the directory, and the second
// would wipe the first one's files.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("worker-python-test-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path file(const std::string& dir, const std::string& name, fs::perms perms) {
    fs::create_directories(path / dir);
    auto p = path / dir / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the permissions change.
    std::ofstream(p) << "#!/bin/sh\n";
    // Sets the exact mode after creation, so the umask has no say in whether the file is
    // executable.
    fs::permissions(p, perms);
    return p;
  }
};

TEST(DefaultRunner, FirstExecutableOnPathWinsAndEveryRejectIsLogged) {
  TempDir tmp;
  fs::create_directories(tmp.path / "empty");
  // Read and write permission only: the right name without an execute bit must be passed over.
  tmp.file("plain", "trelvon-worker", fs::perms::owner_read | fs::perms::owner_write);
  auto good = tmp.file("good", "trelvon-worker", fs::perms::owner_all);
  auto other = tmp.file("other", "trelvon-worker", fs::perms::owner_all);
  fs::create_directories(tmp.path / "link");
  fs::create_symlink(good, tmp.path / "link" / "trelvon-worker");

  std::vector<std::string> lines;
  // Detection reports its steps at debug level, so the filter has to let debug lines through
  // before detect is called.
  log::set_filter_for_testing(*log::Filter::parse("debug"), false);
  // The sink holds a reference to lines and is installed globally, so it must be removed before
  // lines goes out of scope.
  log::set_sink_for_testing([&](std::string_view l) { lines.emplace_back(l); });
  // The leading colon yields the empty entry; "other" comes after "good" to show that the search
  // stops at the first hit.
  const std::string path = ":" + (tmp.path / "empty").string() + ":" +
                           (tmp.path / "plain").string() + ":" + (tmp.path / "good").string() +
                           ":" + (tmp.path / "other").string();
  auto runner = default_runner::detect(path);
  auto via_link = default_runner::detect((tmp.path / "link").string());
  auto fallback = default_runner::detect(std::nullopt);
  log::set_sink_for_testing(nullptr);
  log::set_filter_for_testing(log::Filter{}, false);

  EXPECT_EQ(runner, (Runner{good.string(), {}}));
  // The link's own path is expected, not that of the file it points to.
  EXPECT_EQ(via_link, (Runner{(tmp.path / "link" / "trelvon-worker").string(), {}}));
  EXPECT_EQ(fallback, (Runner{"uv", {"run", "python", "-m", "trelvon.worker"}}));
  auto count = [&](std::string_view needle) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != l.npos; });
  };
  EXPECT_EQ(count("skipping an empty PATH entry"), 1);
  // One for "empty", where the file does not exist, and one for "plain", which has no execute bit.
  // "other" is never examined, and the lookup through the link succeeds at once.
  EXPECT_EQ(count("not an executable file"), 2);
  EXPECT_EQ(count("PATH is not set"), 1);
}

TEST(WorkerEnvironment, DatabaseSettingsAreWithheldAndPythonPathIsAlwaysSet) {
  // The two entries marked "kept" extend withheld names, which shows that names are matched whole
  // and not by prefix. The closing nullptr ends the scan, as in environ.
  const char* node_env[] = {"PATH=/usr/bin",
                            "TRELVON_DATABASE_URL=postgresql://u:secret@db/x",
                            "TRELVON_OBSERVABILITY_DATABASE_URL=postgresql://u:secret@db/o",
                            "TRELVON_OBSERVABILITY_READ_DATABASE_URL=postgresql://u:secret@db/r",
                            "TRELVON_DATABASE_MAX_CONNECTIONS=5",
                            "TRELVON_OBSERVABILITY_POSTGRES_STATEMENT_TIMEOUT_MS=100",
                            "TRELVON_DATABASE_URL_HINT=kept",
                            "PGPASSWORD=secret",
                            "PGUSER=u",
                            "PGPASSFILE=/home/n/.pgpass",
                            "PGSERVICEFILE=/home/n/.pg_service.conf",
                            "PGSERVICE=prod",
                            "PGHOST=db",
                            "PGSSLKEY=/home/n/key.pem",
                            "PGSYSCONFDIR=/etc/pg",
                            "PGAPPNAME=node",
                            "PGPASSWORD_OLD=kept",
                            "PYTHONPATH=/old",
                            "HOME=/home/n",
                            nullptr};
  auto env = worker_environment(node_env, "");
  // The survivors keep their order, "/old" is gone, and PYTHONPATH comes last even though its new
  // value is empty.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "TRELVON_DATABASE_URL_HINT=kept",
                                           "PGPASSWORD_OLD=kept", "HOME=/home/n", "PYTHONPATH="}));
}

TEST(Spec, ArgumentsInOrder) {
  PreparedSpec prepared{Runner{"uv", {"run", "python", "-m", "trelvon.worker"}},
                        {"app.actions"},
                        "",
                        {"PYTHONPATH="}};
  Spec spec{std::move(prepared).into_binder(), "127.0.0.1:24118"};
  auto params = spec.prepare_spawn_params(worker_reservation::Id{1, 1});
  EXPECT_EQ(params.command.program, "uv");
  // 4294967297 is 2^32 + 1, the decimal form expected for Id{1, 1}. User modules follow the worker
  // id.
  EXPECT_EQ(params.command.args,
            (std::vector<std::string>{"run", "python", "-m", "trelvon.worker", "--bridge",
                                      "127.0.0.1:24118", "--worker-id", "4294967297",
                                      "--user-module", "app.actions"}));
  // The spec above names no timeout, and prepare_spawn_params leaves the shutdown settings alone,
  // so these three checks pin down the defaults.
  EXPECT_EQ(params.attach_timeout, std::chrono::seconds(120));
  EXPECT_EQ(params.shutdown.graceful_termination_wait, std::chrono::seconds(5));
  EXPECT_EQ(params.shutdown.kill_wait, std::chrono::seconds(10));
}

TEST(Prepare, ExtraPathsFollowTheNodesOwnAndAColonIsRefused) {
  ::setenv("PYTHONPATH", "/a::/b", 1);
  // The explicit runner "w" keeps prepare from searching PATH, so the result does not depend on
  // the machine.
  auto ok = prepare(Config{Runner{"w", {}}, {}, {"/c"}});
  ASSERT_TRUE(ok);
  // "/a::/b" splits into "/a", "" and "/b"; joining these with "/c" restores the empty entry in
  // the middle.
  EXPECT_EQ(ok->python_path, "/a::/b:/c");
  auto bad = prepare(Config{Runner{"w", {}}, {}, {"/c:/d"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path entry contains a colon: /c:/d");
  ::unsetenv("PYTHONPATH");
  auto empty = prepare(Config{Runner{"w", {}}, {}, {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->python_path, "");
}

TEST(Prepare, TheNodeIdReachesTheWorkerOnce) {
  ::setenv("TRELVON_NODE_ID", "from-the-shell", 1);
  Config config{Runner{"w", {}}, {}, {}};
  config.node_id = "8f14e45f-ceea-467f-a0e6-4f1b2c3d4e5f";
  auto prepared = prepare(std::move(config));
  ::unsetenv("TRELVON_NODE_ID");
  // prepare has already copied the environment, so the variable can be unset before this
  // assertion, which would otherwise leave it set on failure.
  ASSERT_TRUE(prepared);
  std::vector<std::string> ids;
  // Collects every match instead of the first, so an inherited entry left beside the new one would
  // show up as a second element.
  std::copy_if(prepared->environment.begin(), prepared->environment.end(), std::back_inserter(ids),
               [](const std::string& e) { return e.starts_with("TRELVON_NODE_ID="); });
  EXPECT_EQ(ids,
            (std::vector<std::string>{"TRELVON_NODE_ID=8f14e45f-ceea-467f-a0e6-4f1b2c3d4e5f"}));
}

}  // namespace
}  // namespace trelvon::worker_python
