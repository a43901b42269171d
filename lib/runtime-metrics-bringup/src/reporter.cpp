/*
 * Samples the thread count, resident memory, CPU time and open descriptors of the current process
 * from /proc and writes them to gauges of the metrics recorder. start hands the spawner a task
 * that calls run, which describes the gauges and then, on each interval tick until cancelled,
 * passes a fresh set of figures to report. A figure that cannot be read travels as an empty
 * optional, so a failure in one /proc source does not hold back the figures of the other.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/runtime_metrics_bringup/reporter.hpp>
#include <trelvon/task_kit/interval.hpp>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

namespace trelvon::runtime_metrics_bringup {
namespace {

const log::Logger logger{"trelvon_runtime_metrics_bringup"};

constexpr std::string_view threads_name = "trelvon_runtime_threads";
constexpr std::string_view rss_name = "trelvon_runtime_resident_memory_bytes";
constexpr std::string_view cpu_name = "trelvon_runtime_cpu_seconds";
constexpr std::string_view fds_name = "trelvon_runtime_open_fds";

// /proc/self/stat: the fields after the command name, which is in parentheses and may hold
// blanks; field 3 (state) is the first.
std::optional<std::vector<std::string>> stat_fields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' ends the command name, which may hold one itself: in "7 (a) b) S 1" the fields
  // start at S. A file that could not be read gives an empty text and so no fields.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> out;
  for (std::string f; rest >> f;) out.push_back(std::move(f));
  return out;
}

std::optional<double> field(const std::vector<std::string>& f, std::size_t number) {
  // `number` counts from 1 as in proc(5); f[0] is field 3.
  if (number < 3 || number - 3 >= f.size()) return std::nullopt;
  // stod throws on text that does not start with a number, such as the state letter in field 3;
  // the figure is then absent and the reporting loop goes on.
  try {
    return std::stod(f[number - 3]);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

void warn_once(std::string_view name) {
  static std::atomic<bool> warned{false};
  // exchange returns the old value, so one caller alone sees false and logs, even when threads
  // race. The flag is shared by all metric names.
  if (!warned.exchange(true)) logger.warn("runtime metric unavailable", {{"name", name}});
}

void set(std::string_view name, const std::optional<double>& v,
         const MetricNameTransformer& transform) {
  // Without a value the gauge is not touched; a made-up 0 would look like a real reading.
  if (!v) {
    warn_once(name);
    return;
  }
  // The recorder is looked up on each call; without one the value is dropped.
  if (metrics::Recorder* r = metrics::recorder())
    metrics::Gauge{r->register_gauge(transform(name))}.set(*v);
}

}  // namespace

MetricNameTransformer make_metric_name_transformer(std::string application) {
  return [application = std::move(application)](std::string_view name) {
    return metrics::Key{std::string(name), {{"application", application}}};
  };
}

Figures read_figures() {
  Figures out;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (auto f = stat_fields()) {
    out.threads = field(*f, 20);
    // The kernel counts this field in pages: 2560 pages of 4096 bytes give 10485760. sysconf
    // returns -1 on failure, hence the check of page here and of ticks below.
    if (auto rss = field(*f, 24); rss && page > 0) out.resident_memory_bytes = *rss * page;
    auto user = field(*f, 14);
    auto system = field(*f, 15);
    // Both times are in clock ticks: 250 user and 50 system ticks at 100 a second make 3 seconds.
    if (user && system && ticks > 0) out.cpu_seconds = (*user + *system) / ticks;
  }
  out.open_fds = open_fds();
  return out;
}

void report(const Figures& figures, const MetricNameTransformer& transform) {
  set(threads_name, figures.threads, transform);
  set(rss_name, figures.resident_memory_bytes, transform);
  set(cpu_name, figures.cpu_seconds, transform);
  set(fds_name, figures.open_fds, transform);
}

void run(const std::string& application, const task_kit::CancellationToken& cancel,
         const task_kit::Clock& clock) {
  metrics::describe(threads_name, "Threads of the process.");
  metrics::describe(rss_name, "Resident memory of the process, in bytes.");
  metrics::describe(cpu_name, "CPU time the process has used, user and system, in seconds.");
  metrics::describe(fds_name, "Open file descriptors of the process.");
  const auto transform = make_metric_name_transformer(application);
  task_kit::Interval every(report_interval, task_kit::MissedTick::skip, clock);
  while (every.tick(cancel)) report(read_figures(), transform);
}

tl::expected<void, task_kit::SpawnError> start(managed_spawner::Spawn& spawner,
                                               std::string application,
                                               task_kit::CancellationToken cancel) {
  // The closure owns the application name and the token, because the task may run on after start
  // has returned.
  return spawner.spawn("async runtime metrics reporter",
                       [application = std::move(application), cancel = std::move(cancel)] {
                         run(application, cancel);
                       });
}

}  // namespace trelvon::runtime_metrics_bringup
