#include <trelvon/workflow_service_vm_executables/executables.hpp>

#include <trelvon/metrics/metrics.hpp>

#include <fmt/format.h>

namespace trelvon::workflow_service_vm_executables {
namespace {

namespace pg = postgres_pool;

constexpr const char* upsert_label = "upsert:vm_executables";
// A stored pair is only read: registrations of a known workflow write no row version and take
// no row lock, so they never wait on each other. A new pair is inserted; when a concurrent
// registration inserts it first, the insert does nothing and the statement, whose snapshot
// predates that row, returns no row: running it again reads the row.
constexpr const char* upsert_sql =
    "WITH existing AS (\n"
    "SELECT id, bytecode = $4 AS matches FROM vm_executables\n"
    "WHERE name = $2 AND version = $3\n"
    "), inserted AS (\n"
    "INSERT INTO vm_executables (id, name, version, bytecode)\n"
    "SELECT $1, $2, $3, $4 WHERE NOT EXISTS (SELECT 1 FROM existing)\n"
    "ON CONFLICT (name, version) DO NOTHING\n"
    "RETURNING id, TRUE AS matches\n"
    ")\n"
    "SELECT id, matches FROM existing\n"
    "UNION ALL\n"
    "SELECT id, matches FROM inserted";
// A pair that is deleted again between the lost insert and the next read (the executable
// sweeper) sends the statement round once more; this bounds the rounds.
constexpr int upsert_attempts = 3;

UpsertError database(pg::Error e) {
  return UpsertError{UpsertError::Database{std::move(e)}};
}

}  // namespace

std::string UpsertError::debug() const {
  if (const auto* d = std::get_if<Database>(&kind)) {
    return fmt::format("Database({})", d->error.debug());
  }
  return "Conflict";
}

tl::expected<Bytes, vm_codec_msgpack::EncodeError> ExecutablesService::encode_executable(
    const Executable& executable) const {
  Bytes out;
  if (auto ok = codec_.encode(out, executable); !ok) return tl::unexpected(ok.error());
  return out;
}

tl::expected<WorkflowVersionId, UpsertError> ExecutablesService::upsert_executable(
    WorkflowVersionId candidate, std::string_view name, std::string_view version,
    std::span<const std::uint8_t> bytecode) const {
  if (metrics::recorder() != nullptr) {
    metrics::counter("trelvon_postgres_queries_total", {{"label", upsert_label}}).increment(1);
  }
  pg::Params params;
  params.add_uuid(backend_postgres::to_uuid(candidate))
      .add_text(name)
      .add_text(version)
      .add_bytea(bytecode);
  auto conn = backend_.pool().acquire();
  if (!conn) return tl::unexpected(database(std::move(conn).error()));
  auto rows = conn->query_prepared(upsert_sql, params);
  for (int attempt = 1; rows && rows->size() == 0 && attempt < upsert_attempts; ++attempt) {
    rows = conn->query_prepared(upsert_sql, params);
  }
  if (!rows) return tl::unexpected(database(std::move(rows).error()));
  if (rows->size() != 1) {
    return tl::unexpected(
        database(pg::Error::decode(fmt::format("expected exactly one row, got {}", rows->size()))));
  }
  auto id_col = rows->column("id", pg::oid::uuid);
  if (!id_col) return tl::unexpected(database(std::move(id_col).error()));
  auto matches_col = rows->column("matches", pg::oid::boolean);
  if (!matches_col) return tl::unexpected(database(std::move(matches_col).error()));
  auto matches = rows->boolean(0, *matches_col);
  if (!matches) return tl::unexpected(database(std::move(matches).error()));
  if (!*matches) return tl::unexpected(UpsertError{UpsertError::Conflict{}});
  auto raw = rows->uuid(0, *id_col);
  if (!raw) return tl::unexpected(database(std::move(raw).error()));
  auto id = WorkflowVersionId::from_bytes(raw->bytes());
  if (!id) {
    return tl::unexpected(
        database(pg::Error::decode("nil uuid read from id where an id is expected")));
  }
  return *id;
}

}  // namespace trelvon::workflow_service_vm_executables
