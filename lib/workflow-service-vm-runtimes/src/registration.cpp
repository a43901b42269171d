/*
 * Stores new VM instances in one batch and reports which of them were there already. A caller
 * first turns a runtime state into bytes with encode_snapshot, then passes those bytes with their
 * ids to register_vm_runtimes, which splits the items into three parallel arrays and sends them as
 * one prepared statement. Database failures on the way go through fail and come back as a
 * RegisterVmRuntimesError, while an id that already exists is no error but part of the result.
 */
#include <trelvon/workflow_service_vm_runtimes/registration.hpp>

#include "statement.hpp"

#include <trelvon/vm_codec_msgpack/snapshot.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>

namespace trelvon::workflow_service_vm_runtimes {
namespace {

namespace pg = postgres_pool;

constexpr const char* register_label = "insert:vm_runtime_snapshots_register";
// The outer insert reads only what the inner one returned, so a vm_id already stored gets no new
// runnable row. As one statement, both inserts take effect or neither does.
constexpr const char* register_sql =
    "WITH inserted AS (\n"
    "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot)\n"
    "SELECT * FROM UNNEST($1::uuid[], $2::uuid[], $3::bytea[])\n"
    "ON CONFLICT (vm_id) DO NOTHING\n"
    "RETURNING vm_id\n"
    ")\n"
    "INSERT INTO runnable_workloads (workload_id)\n"
    "SELECT vm_id FROM inserted\n"
    "RETURNING workload_id";

tl::unexpected<RegisterVmRuntimesError> fail(pg::Error e) {
  return tl::unexpected(RegisterVmRuntimesError{std::move(e)});
}

}  // namespace

std::string RegisterVmRuntimesError::debug() const {
  return fmt::format("Database({})", error.debug());
}

tl::expected<Bytes, vm_codec_msgpack::EncodeError> RegistrationService::encode_snapshot(
    const vm_runtime_core::RuntimeState& state) const {
  Bytes out;
  if (auto ok = vm_codec_msgpack::encode_snapshot(codec_, out, state); !ok) {
    return tl::unexpected(ok.error());
  }
  return out;
}

tl::expected<std::vector<InstanceId>, RegisterVmRuntimesError>
RegistrationService::register_vm_runtimes(std::span<const RegistrationItem> items) const {
  metrics::Timed timed{
      detail::statement_metrics("register_vm_runtimes", register_label, items.size())};
  std::vector<pg::Uuid> vm_ids;
  std::vector<pg::Uuid> executable_ids;
  std::vector<std::optional<std::span<const std::uint8_t>>> snapshots;
  vm_ids.reserve(items.size());
  executable_ids.reserve(items.size());
  snapshots.reserve(items.size());
  for (const RegistrationItem& item : items) {
    vm_ids.push_back(backend_postgres::to_uuid(item.vm_id));
    executable_ids.push_back(backend_postgres::to_uuid(item.executable_id));
    snapshots.emplace_back(std::span<const std::uint8_t>(item.snapshot));
  }
  pg::Params params;
  params.add_uuid_array(vm_ids).add_uuid_array(executable_ids).add_bytea_array(snapshots);

  auto conn = backend_.pool().acquire();
  if (!conn) return fail(std::move(conn).error());
  auto rows = conn->query_prepared(register_sql, params);
  if (!rows) return fail(std::move(rows).error());
  // As many rows as items means each one was inserted, which also covers an empty batch.
  if (rows->size() == items.size()) return std::vector<InstanceId>{};

  auto col = rows->column("workload_id", pg::oid::uuid);
  if (!col) return fail(std::move(col).error());
  std::set<std::array<std::uint8_t, 16>> inserted;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto id = rows->uuid(i, *col);
    if (!id) return fail(std::move(id).error());
    inserted.insert(id->bytes());
  }
  std::vector<InstanceId> existed;
  // Walking the items rather than the returned rows keeps the input order. A new id given twice in
  // one batch is inserted once and not listed.
  for (const RegistrationItem& item : items) {
    if (!inserted.contains(item.vm_id.bytes())) existed.push_back(item.vm_id);
  }
  return existed;
}

}  // namespace trelvon::workflow_service_vm_runtimes
