/*
 * Turns workflow registrations into stored executables and registered instances. `connect` brings
 * the schema up to date before it builds the services the other methods use. `compile_and_store`
 * takes the IR through decoding, conversion, compilation, encoding and the upsert, and returns the
 * id and the in-memory executable; a runtime's snapshot is then registered under that id. Failures
 * travel as StoreError, whose `refused` and `outage` fields decide the call status in
 * `store_failure`.
 */
#include "workflow_store.hpp"

#include <trelvon/proto/ast.pb.h>
#include <trelvon/proto/messages.pb.h>
#include <trelvon/backend_postgres_migrations/migrations.hpp>
#include <trelvon/fn_main_common/init.hpp>
#include <trelvon/proto/decode.hpp>
#include <trelvon/vm_ast_old_proto/convert.hpp>
#include <trelvon/vm_compiler_for_ast_old/compile.hpp>

#include <trelvon/log/log.hpp>

#include <fmt/format.h>

#include <string_view>
#include <variant>

namespace trelvon::bridge {
namespace {

namespace pg = postgres_pool;
using vm_codec_msgpack::MsgPackCodec;

const log::Logger logger{"trelvon_bridge"};

// Leaves `refused` false and `outage` at none, which `store_failure` reports as an internal error.
tl::unexpected<StoreError> fail(std::string text) {
  return tl::unexpected(StoreError{std::move(text)});
}

constexpr std::string_view refused_text = "workflow registration refused";
constexpr std::string_view unavailable_text =
    "workflow registration not stored: the database is unavailable";
constexpr std::string_view conflict_text =
    "workflow registration refused: this name and version are stored with another body; a "
    "changed workflow needs a new version";

// A registration whose workflow is not stored, logged under `what` with its reason; the
// caller's status is the error's text.
tl::unexpected<StoreError> refuse(const messages::WorkflowRegistration& registration,
                                  const std::string& version, StoreError error,
                                  std::string_view what = refused_text) {
  logger.warn(what, {{"workflow_name", registration.workflow_name()},
                     {"version", version},
                     {"reason", error.text}});
  return tl::unexpected(std::move(error));
}

}  // namespace

StoreError database_failure(std::string_view what, const pg::Error& error,
                            std::string_view debug_form) {
  // The class is kept in the result as well as choosing the wording, since `store_failure` later
  // picks the status by it. `refused` stays false: a database error is not blamed on the
  // registration.
  const Outage outage = error.outage();
  return StoreError{fmt::format("{}: {}", what,
                                outage == Outage::none ? std::string(debug_form) : error.message()),
                    false, outage};
}

// With the bound at 8 s, a lock is waited for at most 2 s, a statement is cancelled after 6 s and
// the cancel gets 2 s, so 6 + 2 fills the bound. The divisions are on whole seconds: a bound of 10
// would give 7 and 2, so multiples of 4 split evenly.
pg::PoolOptions WorkflowStore::pool_options() {
  return pg::PoolOptions{.max_connections = 10,
                         .acquire_timeout = std::chrono::seconds(30),
                         .idle_timeout = std::chrono::seconds(600),
                         .max_lifetime = std::chrono::seconds(1800),
                         .test_before_acquire = true,
                         .dead_peer_timeout = statement_bound,
                         .lock_timeout = statement_bound / 4,
                         .statement_timeout = statement_bound * 3 / 4,
                         .cancel_timeout = statement_bound / 4};
}

WorkflowStore::WorkflowStore(const backend_postgres::PostgresBackend& backend)
    : executables_(backend, MsgPackCodec{}),
      registration_(backend, MsgPackCodec{}),
      outcomes_(backend, MsgPackCodec{}),
      schedules_(backend, MsgPackCodec{}) {}

tl::expected<std::shared_ptr<const WorkflowStore>, report_error::Report> WorkflowStore::connect(
    secret_string::SecretString url) {
  // Passed without a move because the migrations pool needs the URL again.
  auto pool = pg::Pool::connect(url, pool_options());
  if (!pool) {
    return tl::unexpected(
        report_error::Report::from(pool.error()).with_hint(fn_main_common::database_url_hint));
  }
  {
    // The second connection looks at what a try that waits for a lock waits behind.
    auto migrations_pool =
        pg::Pool::connect(url, pg::PoolOptions{.max_connections = 2,
                                               .acquire_timeout = std::chrono::seconds(30),
                                               .dead_peer_timeout = statement_bound});
    url = secret_string::SecretString{};  // wiped as soon as both pools have connected
    // Checked only after the wipe, so the failure path has cleared the URL too.
    if (!migrations_pool)
      return tl::unexpected(report_error::Report::from(migrations_pool.error()));
    // Has to succeed before the backend is built, as the services rely on the migrated schema.
    if (auto migrated = backend_postgres_migrations::run(*migrations_pool); !migrated) {
      return tl::unexpected(report_error::Report::from(migrated.error()));
    }
    migrations_pool->close();
  }
  const backend_postgres::PostgresBackend backend{*pool};
  // The constructor is private, so `std::make_shared` could not call it.
  return std::shared_ptr<const WorkflowStore>(new WorkflowStore(backend));
}

tl::expected<WorkflowStore::Compiled, StoreError> WorkflowStore::compile_and_store(
    const messages::WorkflowRegistration& registration) const {
  // Binds to a string inside `registration`, which must outlive it. With an empty
  // `workflow_version` and an `ir_hash` of "ab12", the executable is stored under "ab12".
  const std::string& version = registration.workflow_version().empty()
                                   ? registration.ir_hash()
                                   : registration.workflow_version();
  auto decoded = proto::decode<ast::Program>(registration.ir());
  if (!decoded) {
    // The `true` marks the registration as at fault, so the call ends as invalid_argument. The
    // conversion and compilation failures below do the same; the later encoding and storage
    // failures do not.
    return refuse(registration, version,
                  StoreError{fmt::format("decode IR: {}", decoded.error().message()), true});
  }
  auto program = vm_ast_old_proto::convert(std::move(*decoded));
  if (!program) {
    return refuse(
        registration, version,
        StoreError{fmt::format("convert IR to AST: {}", program.error().message()), true});
  }
  auto compiled = vm_compiler_for_ast_old::compile_with_metadata(*program);
  if (!compiled) {
    // The line, where the syntax tree says it, leads the compiler's text.
    const auto line = compiled.error().line();
    return refuse(registration, version,
                  StoreError{fmt::format("compile and store: compilation: {}{}",
                                         line > 0 ? fmt::format("line {}: ", line) : std::string(),
                                         compiled.error().message()),
                             true});
  }
  // Encoding has to come before the return statement, which moves the executable out of
  // `compiled`.
  auto blob = executables_.encode_executable(compiled->executable);
  if (!blob) {
    return refuse(
        registration, version,
        StoreError{fmt::format("compile and store: serialize bytecode: {}", blob.error().debug())});
  }
  // The new UUID is only a proposal: the id the upsert returns is the one handed on, and instances
  // must be registered under that one.
  auto id = executables_.upsert_executable(WorkflowVersionId::new_uuid_v4(),
                                           registration.workflow_name(), version, *blob);
  if (!id) {
    const auto* database =
        std::get_if<workflow_service_vm_executables::UpsertError::Database>(&id.error().kind);
    constexpr std::string_view what = "compile and store: store bytecode";
    // Only the Database kind carries a pool error to classify; another kind keeps its debug form
    // and is logged under the conflict text.
    if (database == nullptr) {
      return refuse(registration, version,
                    StoreError{fmt::format("{}: {}", what, id.error().debug())}, conflict_text);
    }
    StoreError failed = database_failure(what, database->error, id.error().debug());
    return refuse(registration, version, failed,
                  failed.outage == Outage::none ? refused_text : unavailable_text);
  }
  std::vector<std::string> inputs;
  // `front()` on an empty vector is undefined, so a program without functions leaves `inputs`
  // empty.
  if (!compiled->metadata.inputs.empty()) inputs = compiled->metadata.inputs.front();
  return Compiled{*id,
                  std::make_shared<const vm_runtime::Executable>(std::move(compiled->executable)),
                  std::move(inputs)};
}

tl::expected<void, StoreError> WorkflowStore::register_vm_runtime(
    InstanceId vm_id, WorkflowVersionId executable_id, const vm_runtime::Runtime& runtime) const {
  auto blob = registration_.encode_snapshot(runtime.state());
  if (!blob) {
    return fail(fmt::format("register vm: serialize runtime snapshot: {}", blob.error().debug()));
  }
  // One instance goes through the same batch call as a chunk, as an array of one.
  const workflow_service_vm_runtimes::RegistrationItem items[] = {
      {vm_id, executable_id, std::move(*blob)}};
  auto existed = registration_.register_vm_runtimes(items);
  if (!existed) {
    return tl::unexpected(database_failure("register vm: register vm runtime",
                                           existed.error().error, existed.error().debug()));
  }
  // The call returns the ids that were there before. Only one was sent, so a non-empty result
  // means this instance, and here that is an error.
  if (!existed->empty()) return fail("register vm: vm runtime already registered");
  return {};
}

tl::expected<std::vector<InstanceId>, StoreError> WorkflowStore::register_vm_runtimes(
    const std::vector<std::pair<InstanceId, vm_runtime::Runtime>>& chunk,
    WorkflowVersionId executable_id) const {
  std::vector<workflow_service_vm_runtimes::RegistrationItem> items;
  items.reserve(chunk.size());
  // All snapshots are encoded before the statement is issued, so one that fails to encode leaves
  // the whole chunk unregistered.
  for (const auto& [vm_id, runtime] : chunk) {
    auto blob = registration_.encode_snapshot(runtime.state());
    if (!blob) {
      return fail(fmt::format("register vm runtimes: serialize runtime snapshot: {}",
                              blob.error().debug()));
    }
    items.push_back({vm_id, executable_id, std::move(*blob)});
  }
  auto existed = registration_.register_vm_runtimes(items);
  if (!existed) {
    return tl::unexpected(database_failure("register vm runtimes: register vm runtimes",
                                           existed.error().error, existed.error().debug()));
  }
  // Ids registered earlier are a result here, not an error as in `register_vm_runtime`: if the
  // second of three was present, its id alone comes back, and the caller decides what that means.
  return std::move(*existed);
}

}  // namespace trelvon::bridge
