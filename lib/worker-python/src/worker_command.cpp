/*
 * Works out how to launch a Python worker. prepare settles the runner, the Python path and the
 * environment in a PreparedSpec, and Spec::prepare_spawn_params later turns that into one worker's
 * command by adding the bridge address and the worker's id. prepare reads this process's own
 * environment, so later changes to it do not reach workers started from that spec. The detect
 * overload with a parameter and worker_environment take their input as arguments, so tests can
 * feed them made-up values.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/worker_python/worker_command.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace trelvon::worker_python {

namespace {
const log::Logger logger{"trelvon_worker_python"};
const log::Logger runner_logger{"trelvon_worker_python::default_runner"};

// stat follows symbolic links, so a link to an executable script counts. The regular-file test
// keeps out directories, which usually carry execute bits too.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Runner uv_runner() {
  return Runner{"uv", {"run", "python", "-m", "trelvon.worker"}};
}
}  // namespace

namespace default_runner {

// Entries are tried from left to right and the first hit wins. ":/a" splits into "" and "/a": the
// empty entry is skipped, not read as the current directory.
Runner detect(const std::optional<std::string>& path_value) {
  if (!path_value) {
    runner_logger.debug("PATH is not set");
    runner_logger.debug("trelvon-worker not found in PATH, falling back to uv");
    return uv_runner();
  }
  std::string_view rest = *path_value;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string entry(rest.substr(0, colon));
    if (entry.empty()) {
      runner_logger.debug("skipping an empty PATH entry");
    } else {
      std::error_code ec;
      // Makes a relative PATH entry independent of the directory the worker is later started in.
      // Links are not resolved, so the runner keeps the link's own path.
      auto candidate =
          std::filesystem::absolute(std::filesystem::path(entry) / "trelvon-worker", ec);
      if (ec) {
        runner_logger.debug("skipping a PATH entry that cannot be made absolute",
                            {{"dir", entry}, {"error", ec.message()}});
      } else if (is_executable_file(candidate.string())) {
        runner_logger.debug("found trelvon-worker in PATH", {{"script_path", candidate.string()}});
        return Runner{candidate.string(), {}};
      } else {
        runner_logger.debug("not an executable file", {{"candidate", candidate.string()}});
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  runner_logger.debug("trelvon-worker not found in PATH, falling back to uv");
  return uv_runner();
}

Runner detect() {
  const char* path = std::getenv("PATH");
  return detect(path ? std::optional<std::string>(path) : std::nullopt);
}

}  // namespace default_runner

std::vector<std::string> worker_environment(const char* const* environ_entries,
                                            const std::string& python_path) {
  std::vector<std::string> env;
  for (auto p = environ_entries; p && *p; ++p) {
    std::string_view entry = *p;
    // Whole names are compared, so a longer name that merely begins with a withheld one is kept.
    // An entry without '=' counts as all name.
    const auto name = entry.substr(0, entry.find('='));
    bool keep = name != "PYTHONPATH";
    for (const char* withheld : withheld_variables) keep = keep && name != withheld;
    if (keep) env.emplace_back(entry);
  }
  env.push_back("PYTHONPATH=" + python_path);
  return env;
}

tl::expected<PreparedSpec, PrepareError> prepare(Config config) {
  Runner runner = config.runner ? *config.runner : default_runner::detect();
  std::vector<std::string> entries;
  // An empty PYTHONPATH is treated like an unset one; splitting it would yield one empty entry and
  // turn an extra "/c" into ":/c".
  if (const char* own = std::getenv("PYTHONPATH"); own && *own) {
    std::string_view rest = own;
    for (;;) {
      const auto colon = rest.find(':');
      entries.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& extra : config.extra_python_path) {
    // The entries are joined with colons below, so "/c:/d" would silently become two entries.
    if (extra.find(':') != std::string::npos) return tl::unexpected(PrepareError{extra});
    entries.push_back(extra);
  }
  const std::string python_path = fmt::format("{}", fmt::join(entries, ":"));
  logger.info("prepared python worker spec",
              {{"script_path", runner.program},
               {"script_args", fmt::format("{}", runner.leading_args)},
               {"python_path", python_path}});
  auto environment = worker_environment(environ, python_path);
  // The inherited entry is removed before the new one is added, so the worker sees one value. With
  // an empty node_id an inherited value stays.
  if (!config.node_id.empty()) {
    std::erase_if(environment,
                  [](const std::string& entry) { return entry.starts_with("TRELVON_NODE_ID="); });
    environment.push_back("TRELVON_NODE_ID=" + config.node_id);
  }
  return PreparedSpec{std::move(runner), std::move(config.user_modules), python_path,
                      std::move(environment), config.attach_timeout};
}

worker_process::SpawnParams Spec::prepare_spawn_params(worker_reservation::Id id) const {
  managed_process::Command command;
  command.program = prepared_->runner.program;
  command.args = prepared_->runner.leading_args;
  // The runner's own arguments must come first: with uv, these flags have to follow "-m
  // trelvon.worker" to reach the worker module.
  command.args.insert(command.args.end(),
                      {"--bridge", bridge_address_, "--worker-id", id.to_string()});
  for (const auto& module : prepared_->user_modules) {
    command.args.push_back("--user-module");
    command.args.push_back(module);
  }
  command.env = prepared_->environment;
  // The worker says there which user module it imports (see worker-process).
  command.progress_env = "TRELVON_WORKER_PROGRESS_FD";
  worker_process::SpawnParams params{std::move(command)};
  params.attach_timeout = prepared_->attach_timeout;
  return params;
}

}  // namespace trelvon::worker_python
