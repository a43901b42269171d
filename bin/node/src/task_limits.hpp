// The tasks (threads and processes) this node may start, as the system bounds them, and the
// check at start that its instance limit fits in them.
//
//   auto limits = read_task_limits();                    // RLIMIT_NPROC, pids.max, kernel limits
//   if (auto wrong = instance_limit_error(config, limits)) fail(*wrong);
//
// Each instance the node drives holds a thread of its own (its drive, on which its VM runs), and
// the node and its workers need threads besides: the node's tasks and thread pools, a thread per
// connection of each HTTP listener at its fullest, and every worker process with its own
// threads (not those of its actions, which wait for a thread when none is left). An instance
// limit whose threads do not
// fit in the smallest of these limits beside what the node needs besides is refused, naming
// the setting, its value and the largest that fits.
//
// The limits are compared as they stand, not with what others hold of them: `RLIMIT_NPROC`
// counts every task of the user and a cgroup's `pids.max` every task of the cgroup, and the
// kernel's limits every task of the machine, whoever runs them, and that changes as they come
// and go. What fits beside the node and its workers alone is what can ever fit; what other
// processes take at run time is met by the execution driver, which claims no more than it can
// start threads for (see the workload pinning manager's room). `RLIMIT_NPROC` is left out when
// the kernel does not apply it: a real user id of 0, or the capabilities CAP_SYS_RESOURCE or
// CAP_SYS_ADMIN in effect.
//
// Threads: any; `read_task_limits` reads files under the roots it is given.
#pragma once

#include <trelvon/config/config.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trelvon::node {

// One limit on the tasks the process may start.
struct TaskLimit {
  enum class Kind : std::uint8_t { nproc, cgroup, threads_max, pid_max };
  Kind kind = Kind::nproc;
  std::uint64_t value = 0;
  // The cgroup directory whose `pids.max` it is (cgroup only).
  std::string where;

  // "RLIMIT_NPROC", "the cgroup's pids.max ({where})", "kernel.threads-max", "kernel.pid_max"
  [[nodiscard]] std::string name() const;
  // How to raise it.
  [[nodiscard]] std::string raise() const;
};

// Where the limits are read: the real system unless a test says otherwise.
struct TaskLimitSources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path cgroup = "/sys/fs/cgroup";
  // The soft RLIMIT_NPROC; none when unlimited. Read with getrlimit when not given.
  std::optional<std::optional<std::uint64_t>> nproc = std::nullopt;
};

// Every limit that bounds this process's tasks: RLIMIT_NPROC (unless unlimited or not applied
// to this process), the smallest `pids.max` of the process's cgroup and its ancestors (cgroup
// v2, or the v1 pids hierarchy), kernel.threads-max and kernel.pid_max. A limit that cannot be
// read is left out.
[[nodiscard]] std::vector<TaskLimit> read_task_limits(const TaskLimitSources& sources = {});

// Threads each instance the node drives holds.
inline constexpr std::uint64_t threads_per_instance = 1;

// The tasks the node and its workers may hold besides the instances' threads.
[[nodiscard]] std::uint64_t tasks_besides_instances(const config::WorkerConfig& config);

// The largest instance limit that fits in `limit` beside what the node needs besides.
[[nodiscard]] std::uint64_t largest_instance_limit(const config::WorkerConfig& config,
                                                   const TaskLimit& limit);

// An instance limit whose threads do not fit in the smallest of `limits`, named with the
// largest that fits; none when it fits in all of them.
[[nodiscard]] std::optional<std::string> instance_limit_error(const config::WorkerConfig& config,
                                                              const std::vector<TaskLimit>& limits);

}  // namespace trelvon::node
