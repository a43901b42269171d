// The node's task limits: what is read from /proc and the cgroup hierarchies, and the instance
// limit's check against them.
#include "task_limits.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trelvon::node {
namespace {

namespace fs = std::filesystem;
using Kind = TaskLimit::Kind;

// The largest count a setting can hold. As a worker count it makes 24 tasks per worker overflow 64
// bits, so the cases using it tell a sum that stops at the maximum from one that wraps round to a
// small number and would let a limit through.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Builds the settings a case names and leaves every other field at the config's own default. With
// the defaults here a node needs 64 + 272 + 24 = 360 tasks besides its instances, the number most
// expectations below start from; changing a default shifts them.
config::WorkerConfig with(std::uint64_t instances, std::uint64_t workers = 1,
                          std::uint64_t per_worker = 10, bool http = false,
                          std::optional<std::uint64_t> lifecycle = std::nullopt,
                          std::uint64_t draining = 1) {
  config::WorkerConfig c;
  c.max_concurrent_instances = instances;
  c.worker_count = workers;
  c.concurrent_per_worker = per_worker;
  c.http.enabled = http;
  // Without a lifecycle this stays empty while the draining count is still set, which lets a case
  // give a draining count that has no lifecycle to go with it.
  c.max_action_lifecycle = lifecycle;
  c.max_draining_workers = draining;
  return c;
}

// What a node needs besides its instances, by the settings that shape it: 64 of its own, 272
// threads per HTTP listener at its fullest (the metrics listener always, the main one when
// enabled), and 24 per worker (neither replaced workers that may drain nor the workers'
// actions' threads are counted).
TEST(TasksBesidesInstances, CountsListenersWorkersAndTheirActions) {
  struct Case {
    const char* name;
    config::WorkerConfig config;
    std::uint64_t besides;
  };
  // The expected sums are left unfolded so that a failure shows which part moved. Four workers
  // give 64 + 272 + 4 * 24 = 432 whether they run 10 or 50 actions and whatever the draining
  // count, while the console adds a second 272.
  const Case cases[] = {
      {"defaults", with(500), 64 + 272 + 24},
      {"console on", with(500, 1, 10, true), 64 + 2 * 272 + 24},
      {"four workers of 50 actions", with(500, 4, 50), 64 + 272 + 4 * 24},
      {"replaced workers left draining are not counted", with(500, 4, 10, false, 100, 2),
       64 + 272 + 4 * 24},
      {"a draining count without lifecycle is not counted",
       with(500, 4, 10, false, std::nullopt, 9), 64 + 272 + 4 * 24},
      {"the largest worker count stays the largest", with(500, u64_max), u64_max},
      {"actions' threads are not counted", with(500, 1, u64_max), 64 + 272 + 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tasks_besides_instances(c.config), c.besides);
  }
}

// An instance limit fits when it and the tasks needed besides come to no more than the task limit.
// With 1000 tasks and 360 needed besides, 640 instances fit exactly and 641 are refused.
TEST(InstanceLimit, FitsOrIsRefusedWithTheLargestThatFits) {
  // The advice that ends a refusal depends on the kind of limit, since each kind is raised in a
  // different place. These two are shared by several cases; the kernel's limits name their sysctl
  // directly in the case.
  const std::string nproc_raise =
      "ulimit -u, or LimitNPROC= in a systemd unit; it counts every task of the user";
  const std::string cgroup_raise = "TasksMax= in a systemd unit, or the container's pids limit";
  struct Case {
    const char* name;
    config::WorkerConfig config;
    std::vector<TaskLimit> limits;
    // Empty when the configuration is accepted, otherwise the whole message, compared word for
    // word.
    std::optional<std::string> error;
  };
  const TaskLimit cgroup_1000{Kind::cgroup, 1000, "/sys/fs/cgroup/pids/node"};
  const TaskLimit cgroup_2500{Kind::cgroup, 2500, "/sys/fs/cgroup/system.slice/node.service"};
  // Spells the message out here, so a change of its wording in the node has to be made here too.
  // The caller passes the besides and largest numbers as literals instead of computing them with
  // the functions under test, so an error in those functions cannot hide in the expectation.
  const auto refused = [](std::uint64_t instances, const std::string& limit, std::uint64_t value,
                          std::uint64_t besides, std::uint64_t largest, const std::string& raise) {
    return fmt::format(
        "TRELVON_MAX_CONCURRENT_INSTANCES is {}: more instances than {} ({}) lets the node "
        "drive, each on a thread of its own beside the {} tasks the node and its workers need "
        "besides; the largest it takes at this limit is {} (raise the limit: {})",
        instances, limit, value, besides, largest, raise);
  };
  // The largest is the limit less the tasks needed besides, and 0 once nothing is left: 4915 - 360
  // = 4555, with the console 2500 - 632 = 1868, and 300 against 360 gives 0 where an unsigned
  // subtraction would wrap. Where several limits are given the smallest decides wherever it stands
  // in the list: 20000 comes last and is the one named.
  const Case cases[] = {
      {"no limit read", with(u64_max), {}, std::nullopt},
      {"the largest that fits", with(640), {cgroup_1000}, std::nullopt},
      {"one more",
       with(641),
       {cgroup_1000},
       refused(641, "the cgroup's pids.max (/sys/fs/cgroup/pids/node)", 1000, 360, 640,
               cgroup_raise)},
      {"two thousand under a thousand tasks",
       with(2000),
       {cgroup_1000},
       refused(2000, "the cgroup's pids.max (/sys/fs/cgroup/pids/node)", 1000, 360, 640,
               cgroup_raise)},
      {"five thousand under systemd's default TasksMax",
       with(5000),
       {{Kind::cgroup, 4915, "/sys/fs/cgroup/system.slice/trelvon-node.service"}},
       refused(5000, "the cgroup's pids.max (/sys/fs/cgroup/system.slice/trelvon-node.service)",
               4915, 360, 4555, cgroup_raise)},
      {"the console's listener counts",
       with(2000, 1, 10, true),
       {cgroup_2500},
       refused(2000, "the cgroup's pids.max (/sys/fs/cgroup/system.slice/node.service)", 2500, 632,
               1868, cgroup_raise)},
      {"the tightest of several is named",
       with(50000),
       {{Kind::pid_max, 32768, {}}, {Kind::threads_max, 192693, {}}, {Kind::nproc, 20000, {}}},
       refused(50000, "RLIMIT_NPROC", 20000, 360, 19640, nproc_raise)},
      {"a machine's pid space",
       with(50000),
       {{Kind::pid_max, 32768, {}}, {Kind::threads_max, 192693, {}}},
       refused(50000, "kernel.pid_max", 32768, 360, 32408, "sysctl kernel.pid_max")},
      {"the kernel's thread limit",
       with(5000),
       {{Kind::threads_max, 4000, {}}},
       refused(5000, "kernel.threads-max", 4000, 360, 3640, "sysctl kernel.threads-max")},
      {"a limit below what the node needs besides takes none",
       with(1),
       {{Kind::nproc, 300, {}}},
       refused(1, "RLIMIT_NPROC", 300, 360, 0, nproc_raise)},
      {"a limit of exactly what it needs besides takes none",
       with(1),
       {{Kind::nproc, 360, {}}},
       refused(1, "RLIMIT_NPROC", 360, 360, 0, nproc_raise)},
      {"an instance limit of 0 always fits", with(0), {{Kind::nproc, 1, {}}}, std::nullopt},
      {"workers so many that nothing fits",
       with(1, u64_max),
       {{Kind::pid_max, 4194304, {}}},
       refused(1, "kernel.pid_max", 4194304, u64_max, 0, "sysctl kernel.pid_max")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(instance_limit_error(c.config, c.limits), c.error);
    // Runs for the accepted cases as well, and for each limit of a case, not just the one the
    // message names.
    for (const TaskLimit& limit : c.limits) {
      // The largest named works: at it, this limit refuses nothing.
      const std::uint64_t largest = largest_instance_limit(c.config, limit);
      config::WorkerConfig at = c.config;
      at.max_concurrent_instances = largest;
      // The limit is checked alone because a tighter one beside it would rightly refuse: pid_max
      // 32768 allows 32408 instances, far more than the 19640 that RLIMIT_NPROC 20000 allows.
      // Where the largest is 0 this holds because an instance limit of 0 is accepted under any
      // limit.
      EXPECT_EQ(instance_limit_error(at, {limit}), std::nullopt);
    }
  }
}

// A tree of files standing for /proc and /sys/fs/cgroup, removed at the end.
class Tree {
 public:
  // The process id keeps test processes running at the same time apart, and the counter keeps the
  // trees within one process apart.
  Tree() : root_(fs::temp_directory_path() / fmt::format("task-limits-{}-{}", ::getpid(), n_++)) {
    // A killed run may have left a directory under the same name once its process id is used
    // again; its files would otherwise be read as part of this tree.
    fs::remove_all(root_);
  }
  ~Tree() { fs::remove_all(root_); }
  // The path must be relative: joining an absolute one would drop the root and write outside the
  // tree.
  void write(const std::string& path, const std::string& text) const {
    const fs::path file = root_ / path;
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk before the limits are read.
    std::ofstream(file) << text;
  }
  // For directories that hold no file, where a case depends on the directory being there without a
  // pids.max in it.
  void mkdir(const std::string& path) const { fs::create_directories(root_ / path); }
  // The process limit is handed in as a value, so the result does not depend on the limit the test
  // itself runs under.
  TaskLimitSources sources(std::optional<std::uint64_t> nproc) const {
    return {.proc = root_ / "proc", .cgroup = root_ / "cgroup", .nproc = nproc};
  }
  [[nodiscard]] std::string at(const std::string& path) const { return (root_ / path).string(); }

 private:
  static inline int n_ = 0;
  fs::path root_;
};

// An ordinary user without capabilities, to whom RLIMIT_NPROC applies. The cases that lift it
// replace this text with user 0, or with one effective capability: bit 24 (0x1000000) is
// CAP_SYS_RESOURCE and bit 21 (0x200000) is CAP_SYS_ADMIN.
constexpr const char* user_status =
    "Name:\tnode\nUid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000000000\n";

TEST(ReadTaskLimits, ReadsEachLimitFromWhereTheSystemKeepsIt) {
  struct Expected {
    Kind kind;
    std::uint64_t value;
    std::string where;  // relative to the tree (cgroup only)
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> dirs;
    std::optional<std::uint64_t> nproc;
    std::vector<Expected> expected;
  };
  const std::vector<std::pair<std::string, std::string>> kernel = {
      {"proc/sys/kernel/threads-max", "192693\n"}, {"proc/sys/kernel/pid_max", "32768\n"}};
  // Adds readable kernel limits to a case's own files. The last case does without it, so that its
  // threads-max is the odd one and its pid_max is missing.
  auto plus = [&](std::vector<std::pair<std::string, std::string>> files) {
    files.insert(files.end(), kernel.begin(), kernel.end());
    return files;
  };
  const Expected threads{Kind::threads_max, 192693, ""};
  const Expected pids{Kind::pid_max, 32768, ""};
  // A cgroup limit is the smallest number on the way up from the process's own group, reported
  // with the directory it was found in. For /a/b the group itself says "max", which is no limit,
  // so the 700 of its parent counts; the 5 belongs to the memory hierarchy and is not looked at.
  // In the v2 case the group's own 4915 is below its parent's 9000.
  const Case cases[] = {
      {"v1: the smallest of the cgroup and its ancestors",
       plus({{"proc/self/status", user_status},
             {"proc/self/cgroup", "9:name=systemd:/\n8:pids:/a/b\n4:memory:/x\n0::/\n"},
             {"cgroup/pids/a/pids.max", "700\n"},
             {"cgroup/pids/a/b/pids.max", "max\n"},
             {"cgroup/memory/x/pids.max", "5\n"}}),
       {},
       4096,
       {{Kind::nproc, 4096, ""}, {Kind::cgroup, 700, "cgroup/pids/a"}, threads, pids}},
      {"v1: pids among other controllers of one hierarchy",
       plus({{"proc/self/status", user_status},
             {"proc/self/cgroup", "3:cpu,pids:/job\n"},
             {"cgroup/pids/job/pids.max", "1000\n"}}),
       {},
       std::nullopt,
       {{Kind::cgroup, 1000, "cgroup/pids/job"}, threads, pids}},
      {"v2: the unified hierarchy at the root",
       plus({{"proc/self/status", user_status},
             {"proc/self/cgroup", "0::/system.slice/node.service\n"},
             {"cgroup/cgroup.controllers", "cpu memory pids\n"},
             {"cgroup/system.slice/pids.max", "9000\n"},
             {"cgroup/system.slice/node.service/pids.max", "4915\n"}}),
       {},
       std::nullopt,
       {{Kind::cgroup, 4915, "cgroup/system.slice/node.service"}, threads, pids}},
      {"v2 beside v1 controllers: the unified directory",
       plus({{"proc/self/status", user_status},
             {"proc/self/cgroup", "8:pids:/\n0::/box\n"},
             {"cgroup/unified/box/pids.max", "2500\n"}}),
       {"cgroup/pids"},
       std::nullopt,
       {{Kind::cgroup, 2500, "cgroup/unified/box"}, threads, pids}},
      {"no pids.max anywhere, a root user: kernel limits only",
       plus({{"proc/self/status", "Uid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n"},
             {"proc/self/cgroup", "0::/\n"}}),
       {"cgroup/unified"},
       4096,
       {threads, pids}},
      {"CAP_SYS_RESOURCE lifts RLIMIT_NPROC",
       plus({{"proc/self/status", "Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000001000000\n"}}),
       {},
       4096,
       {threads, pids}},
      {"CAP_SYS_ADMIN lifts RLIMIT_NPROC",
       plus({{"proc/self/status", "Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000200000\n"}}),
       {},
       4096,
       {threads, pids}},
      {"unreadable or odd values are left out",
       {{"proc/self/status", user_status},
        {"proc/self/cgroup", "8:pids:/a\n"},
        {"cgroup/pids/a/pids.max", "lots\n"},
        {"proc/sys/kernel/threads-max", "-1\n"}},
       {},
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case: a pids.max left from the case before would otherwise be found as
    // well.
    const Tree tree;
    for (const auto& [path, text] : c.files) tree.write(path, text);
    for (const auto& dir : c.dirs) tree.mkdir(dir);
    const auto limits = read_task_limits(tree.sources(c.nproc));
    // Stops here on a different count, since the loop below indexes the expected list by the
    // position in the result. The order is part of the expectation too: nproc, cgroup,
    // threads-max, pid_max, with those that do not apply left out.
    ASSERT_EQ(limits.size(), c.expected.size());
    for (std::size_t i = 0; i < limits.size(); ++i) {
      EXPECT_EQ(limits[i].kind, c.expected[i].kind) << i;
      EXPECT_EQ(limits[i].value, c.expected[i].value) << i;
      EXPECT_EQ(limits[i].where,
                c.expected[i].where.empty() ? std::string() : tree.at(c.expected[i].where))
          << i;
    }
  }
}

// The systemd unit of the root README, as written: started at its task limit (`TasksMax=`) on a
// machine of 1, 8 or 64 processors (the worker count's default), the console on or off, the
// node's check lets its instance limit through, with room left for its workers' actions.
TEST(InstanceLimit, TheReadmeUnitStartsAtItsTasksMax) {
  std::ifstream readme(TRELVON_README);
  ASSERT_TRUE(readme) << TRELVON_README;
  std::map<std::string, std::string> env;
  std::optional<std::uint64_t> tasks_max;
  bool in_service = false;
  // Reads the unit from the README's indented code block, so the four leading spaces are part of
  // each text matched. Lines before the service section are skipped, and the next section header
  // ends the reading.
  for (std::string line; std::getline(readme, line);) {
    if (line == "    [Service]") in_service = true;
    if (!in_service) continue;
    if (line.rfind("    [", 0) == 0 && line != "    [Service]") break;
    // Searching backwards from position 0 can match at the start of the line and nowhere else,
    // which makes this a prefix test.
    if (const std::string key = "    Environment="; line.rfind(key, 0) == 0) {
      const std::string setting = line.substr(key.size());
      const auto eq = setting.find('=');
      ASSERT_NE(eq, std::string::npos) << line;
      // Split at the first equals sign, so a value may contain further ones; a variable set twice
      // keeps its last value.
      env[setting.substr(0, eq)] = setting.substr(eq + 1);
    } else if (const std::string key = "    TasksMax="; line.rfind(key, 0) == 0) {
      tasks_max = std::stoull(line.substr(key.size()));
    }
  }
  ASSERT_TRUE(tasks_max) << "no TasksMax= in the README's unit";
  // Takes what the unit sets, or the given fallback for what it leaves out. A value that does not
  // start with a number throws and fails the test.
  const auto setting = [&](const std::string& name, std::uint64_t otherwise) {
    const auto it = env.find(name);
    return it == env.end() ? otherwise : std::stoull(it->second);
  };
  const TaskLimit limit{Kind::cgroup, *tasks_max,
                        "/sys/fs/cgroup/system.slice/trelvon-node.service"};
  for (const std::uint64_t processors : {1, 8, 64}) {
    for (const bool console : {false, true}) {
      SCOPED_TRACE(fmt::format("{} processors, console {}", processors, console ? "on" : "off"));
      // A setting written in the unit overrides the loops: with the worker count or the console
      // fixed there, the rounds differ in their trace text alone.
      const config::WorkerConfig c = with(
          setting("TRELVON_MAX_CONCURRENT_INSTANCES", 500),
          setting("TRELVON_WORKER_COUNT", processors), setting("TRELVON_CONCURRENT_PER_WORKER", 10),
          env.contains("TRELVON_HTTP_ENABLED") ? env["TRELVON_HTTP_ENABLED"] == "true" : console);
      EXPECT_EQ(instance_limit_error(c, {limit}), std::nullopt);
      // Stricter than the check above, which leaves the actions' threads out. If the unit set none
      // of these variables, 64 processors with the console on would need 500 + (64 + 2 * 272 + 64
      // * 24) + 64 * 10 = 3284 tasks.
      EXPECT_GE(*tasks_max, c.max_concurrent_instances + tasks_besides_instances(c) +
                                c.worker_count * c.concurrent_per_worker);
    }
  }
}

}  // namespace
}  // namespace trelvon::node
