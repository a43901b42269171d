#include "task_limits.hpp"

#include <trelvon/http_server/server.hpp>

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace trelvon::node {

namespace {

namespace fs = std::filesystem;

// The node's own threads besides its instances and workers: its tasks, the batchers' and
// pollers' threads, the pools' kept threads (56 on an idle node; room for a few more).
constexpr std::uint64_t base_tasks = 64;
// Per worker: its process with its gRPC and reading threads and the action thread it keeps (19
// when idle) and the node's own threads for it (3), with room for gRPC's pollers under load. Its
// other actions' threads are not counted: a worker with no thread for another action runs its
// actions one at a time on the kept one, and the execution driver leaves threads to the workers
// when it runs short (`DriveContext::spare_threads`).
constexpr std::uint64_t tasks_per_worker = 24;

std::uint64_t saturating_sum(std::initializer_list<std::uint64_t> terms) {
  std::uint64_t sum = 0;
  for (const std::uint64_t term : terms) {
    if (__builtin_add_overflow(sum, term, &sum)) return std::numeric_limits<std::uint64_t>::max();
  }
  return sum;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

std::optional<std::string> read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// A whole decimal number; none for anything else ("max" among them).
std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Whether the kernel applies RLIMIT_NPROC to this process: not to a real user id of 0, nor
// with CAP_SYS_RESOURCE (24) or CAP_SYS_ADMIN (21) in effect.
bool nproc_applies(const fs::path& proc) {
  std::ifstream in(proc / "self" / "status");
  std::string line;
  bool applies = true;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:") {
      std::uint64_t real = 0;
      if (fields >> real && real == 0) applies = false;
    } else if (key == "CapEff:") {
      std::string hex;
      fields >> hex;
      std::uint64_t caps = 0;
      const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), caps, 16);
      if (error == std::errc{} && (caps & ((1ULL << 24) | (1ULL << 21))) != 0) applies = false;
    }
  }
  return applies;
}

// The smallest `pids.max` of the cgroup `path` under the hierarchy at `top` and of its
// ancestors, with the directory it is in.
std::optional<TaskLimit> smallest_pids_max(const fs::path& top, const std::string& path) {
  std::optional<TaskLimit> smallest;
  fs::path dir = top;
  auto look = [&] {
    if (auto line = read_first_line(dir / "pids.max")) {
      if (auto value = number(*line); value && (!smallest || *value < smallest->value)) {
        smallest = TaskLimit{TaskLimit::Kind::cgroup, *value, dir.string()};
      }
    }
  };
  look();
  for (const fs::path& part : fs::path(path).relative_path().lexically_normal()) {
    if (part.empty() || part == "." || part == "..") continue;
    dir /= part;
    look();
  }
  return smallest;
}

// The process's cgroup limit: v2 ("0::/path") under the unified hierarchy (the cgroup root
// itself, or its `unified` directory beside v1 controllers), or the v1 pids hierarchy.
std::optional<TaskLimit> cgroup_limit(const TaskLimitSources& sources) {
  std::ifstream in(sources.proc / "self" / "cgroup");
  std::string line;
  std::optional<TaskLimit> smallest;
  auto take = [&](const fs::path& top, const std::string& path) {
    if (!fs::is_directory(top)) return;
    if (auto found = smallest_pids_max(top, path);
        found && (!smallest || found->value < smallest->value)) {
      smallest = found;
    }
  };
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      const fs::path unified = fs::exists(sources.cgroup / "cgroup.controllers")
                                   ? sources.cgroup
                                   : sources.cgroup / "unified";
      take(unified, path);
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "pids") take(sources.cgroup / "pids", path);
    }
  }
  return smallest;
}

}  // namespace

std::string TaskLimit::name() const {
  switch (kind) {
    case Kind::nproc:
      return "RLIMIT_NPROC";
    case Kind::cgroup:
      return fmt::format("the cgroup's pids.max ({})", where);
    case Kind::threads_max:
      return "kernel.threads-max";
    case Kind::pid_max:
      return "kernel.pid_max";
  }
  return "";
}

std::string TaskLimit::raise() const {
  switch (kind) {
    case Kind::nproc:
      return "ulimit -u, or LimitNPROC= in a systemd unit; it counts every task of the user";
    case Kind::cgroup:
      return "TasksMax= in a systemd unit, or the container's pids limit";
    case Kind::threads_max:
      return "sysctl kernel.threads-max";
    case Kind::pid_max:
      return "sysctl kernel.pid_max";
  }
  return "";
}

std::vector<TaskLimit> read_task_limits(const TaskLimitSources& sources) {
  std::vector<TaskLimit> limits;
  std::optional<std::uint64_t> nproc;
  if (sources.nproc) {
    nproc = *sources.nproc;
  } else if (rlimit limit{};
             ::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    nproc = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  if (nproc && nproc_applies(sources.proc)) {
    limits.push_back(TaskLimit{TaskLimit::Kind::nproc, *nproc, {}});
  }
  if (auto cgroup = cgroup_limit(sources)) limits.push_back(std::move(*cgroup));
  const fs::path kernel = sources.proc / "sys" / "kernel";
  for (auto [kind, file] : {std::pair{TaskLimit::Kind::threads_max, "threads-max"},
                            std::pair{TaskLimit::Kind::pid_max, "pid_max"}}) {
    if (auto line = read_first_line(kernel / file)) {
      if (auto value = number(*line)) limits.push_back(TaskLimit{kind, *value, {}});
    }
  }
  return limits;
}

std::uint64_t tasks_besides_instances(const config::WorkerConfig& config) {
  const http_server::Limits http{};
  const std::uint64_t listeners = config.http.enabled ? 2 : 1;
  const std::uint64_t per_listener =
      saturating_sum({http.max_connections, http.reserved_connections});
  // The workers at once; those replaced by the lifecycle limit and still draining are not
  // counted, as the worker count's own check at start does not count them.
  const std::uint64_t workers = config.worker_count;
  return saturating_sum({base_tasks, saturating_product(listeners, per_listener),
                         saturating_product(workers, tasks_per_worker)});
}

std::uint64_t largest_instance_limit(const config::WorkerConfig& config, const TaskLimit& limit) {
  const std::uint64_t besides = tasks_besides_instances(config);
  return limit.value > besides ? (limit.value - besides) / threads_per_instance : 0;
}

std::optional<std::string> instance_limit_error(const config::WorkerConfig& config,
                                                const std::vector<TaskLimit>& limits) {
  const TaskLimit* tightest = nullptr;
  std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  for (const TaskLimit& limit : limits) {
    const std::uint64_t fits = largest_instance_limit(config, limit);
    if (fits < largest) {
      largest = fits;
      tightest = &limit;
    }
  }
  if (tightest == nullptr || config.max_concurrent_instances <= largest) return std::nullopt;
  return fmt::format(
      "TRELVON_MAX_CONCURRENT_INSTANCES is {}: more instances than {} ({}) lets the node drive, "
      "each on a thread of its own beside the {} tasks the node and its workers need besides; "
      "the largest it takes at this limit is {} (raise the limit: {})",
      config.max_concurrent_instances, tightest->name(), tightest->value,
      tasks_besides_instances(config), largest, tightest->raise());
}

}  // namespace trelvon::node
