#include <trelvon/workflow_service_vm_executables/executables.hpp>

#include <trelvon/metrics/metrics.hpp>

#include <fmt/format.h>

namespace trelvon::workflow_service_vm_executables {
namespace {

namespace pg = postgres_pool;

constexpr const char* upsert_label = "upsert:vm_executables";
constexpr const char* upsert_sql =
    "INSERT INTO vm_executables (id, name, version, bytecode)\n"
    "VALUES ($1, $2, $3, $4)\n"
    "ON CONFLICT (name, version) DO UPDATE SET name = EXCLUDED.name\n"
    "RETURNING id, bytecode = $4 AS matches";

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
  auto rows = conn->query(upsert_sql, params);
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
