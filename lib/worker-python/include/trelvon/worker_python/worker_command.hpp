// The Python worker's command line and environment.
//
//   auto prepared = worker_python::prepare(Config{}.with_user_modules({"app.actions"}));
//   worker_python::Spec spec{std::move(*prepared).into_binder(), bridge_address};
//   auto params = spec.prepare_spawn_params(reservation.id());
//   // trelvon-worker --bridge 127.0.0.1:24118 --worker-id 4294967297 --user-module app.actions
//
// The runner is `trelvon-worker` found on PATH (first regular file with an execute bit), else
// "uv run python -m trelvon.worker". The environment is the node's, read once by `prepare`,
// without the node's database settings and libpq's variables (`withheld_variables`:
// credentials never reach user code) and with
// PYTHONPATH always set (the node's entries first, then the configured extra paths), and with
// TRELVON_NODE_ID set to the configured node id when there is one (a worker names its node in
// the errors it reports).
//
// Pure values; `Spec` is shared by the pool and read from any thread.
#pragma once

#include <trelvon/worker_process/worker.hpp>

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trelvon::worker_python {

struct Runner {
  std::string program;
  std::vector<std::string> leading_args;
  friend bool operator==(const Runner&, const Runner&) = default;
};

struct Config {
  std::optional<Runner> runner;  // absent: detect
  std::vector<std::string> user_modules;
  std::vector<std::string> extra_python_path;
  std::string node_id = {};  // empty: TRELVON_NODE_ID is passed on as the node has it
  // How long each worker may take to attach (TRELVON_WORKER_ATTACH_TIMEOUT_MS).
  worker_process::Duration attach_timeout = worker_process::default_attach_timeout;

  [[nodiscard]] Config with_user_modules(std::vector<std::string> modules) && {
    user_modules = std::move(modules);
    return std::move(*this);
  }
};

namespace default_runner {
// Searches `path_value` (a PATH value; absent: unset) for `trelvon-worker`; relative entries are
// made absolute against the current directory. Logs each skipped entry at DEBUG.
[[nodiscard]] Runner detect(const std::optional<std::string>& path_value);
// The same on the node's PATH.
[[nodiscard]] Runner detect();
}  // namespace default_runner

struct PrepareError {
  std::string path;  // an extra path entry that contains a colon
  // "path entry contains a colon: {path}"
  [[nodiscard]] std::string message() const { return "path entry contains a colon: " + path; }
  [[nodiscard]] std::string debug() const { return "JoinPaths(\"" + path + "\")"; }
};

// Environment variables that never reach a worker: the node's database settings, and every
// variable libpq reads for connecting (an action that used libpq would otherwise reach the
// node's database with the node's credentials).
inline constexpr const char* withheld_variables[] = {
    // The node's own database settings.
    "TRELVON_DATABASE_URL", "TRELVON_DATABASE_MAX_CONNECTIONS",
    "TRELVON_OBSERVABILITY_DATABASE_URL", "TRELVON_OBSERVABILITY_READ_DATABASE_URL",
    "TRELVON_OBSERVABILITY_POSTGRES_MAX_CONNECTIONS",
    "TRELVON_OBSERVABILITY_POSTGRES_READ_MAX_CONNECTIONS",
    "TRELVON_OBSERVABILITY_POSTGRES_STATEMENT_TIMEOUT_MS",
    "TRELVON_OBSERVABILITY_POSTGRES_READ_STATEMENT_TIMEOUT_MS",
    // libpq's (PostgreSQL 15 to 17).
    "PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD", "PGPASSFILE",
    "PGREQUIREAUTH", "PGCHANNELBINDING", "PGSERVICE", "PGSERVICEFILE", "PGSYSCONFDIR", "PGOPTIONS",
    "PGAPPNAME", "PGSSLMODE", "PGREQUIRESSL", "PGSSLNEGOTIATION", "PGSSLCOMPRESSION", "PGSSLCERT",
    "PGSSLKEY", "PGSSLCERTMODE", "PGSSLROOTCERT", "PGSSLCRL", "PGSSLCRLDIR", "PGSSLSNI",
    "PGREQUIREPEER", "PGSSLMINPROTOCOLVERSION", "PGSSLMAXPROTOCOLVERSION", "PGGSSENCMODE",
    "PGKRBSRVNAME", "PGGSSLIB", "PGGSSDELEGATION", "PGCONNECT_TIMEOUT", "PGCLIENTENCODING",
    "PGTARGETSESSIONATTRS", "PGLOADBALANCEHOSTS", "PGDATESTYLE", "PGTZ", "PGGEQO"};

// The worker's environment from `environ`-style entries: the withheld variables and the old
// PYTHONPATH dropped, PYTHONPATH set to `python_path`.
[[nodiscard]] std::vector<std::string> worker_environment(const char* const* environ_entries,
                                                          const std::string& python_path);

struct PreparedSpec {
  Runner runner;
  std::vector<std::string> user_modules;
  std::string python_path;
  std::vector<std::string> environment;  // "NAME=value"
  worker_process::Duration attach_timeout = worker_process::default_attach_timeout;

  [[nodiscard]] std::shared_ptr<const PreparedSpec> into_binder() && {
    return std::make_shared<const PreparedSpec>(std::move(*this));
  }
};

[[nodiscard]] tl::expected<PreparedSpec, PrepareError> prepare(Config config);

class Spec final : public worker_process::Spec {
 public:
  Spec(std::shared_ptr<const PreparedSpec> prepared, std::string bridge_address)
      : prepared_(std::move(prepared)), bridge_address_(std::move(bridge_address)) {}

  [[nodiscard]] worker_process::SpawnParams prepare_spawn_params(
      worker_reservation::Id id) const override;

 private:
  std::shared_ptr<const PreparedSpec> prepared_;
  std::string bridge_address_;
};

}  // namespace trelvon::worker_python
