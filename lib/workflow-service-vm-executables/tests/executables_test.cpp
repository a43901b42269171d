// The executable blob and its upsert against a real database: the stored bytes are the
// positional form the node's reader takes back unchanged, and the first write of a
// (name, version) pair wins.
#include <trelvon/workflow_service_vm_executables/executables.hpp>

#include <trelvon/proto/ast.pb.h>
#include <trelvon/msgpack/hex.hpp>
#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/proto/decode.hpp>
#include <trelvon/vm_ast_old_proto/convert.hpp>
#include <trelvon/vm_compiler_for_ast_old/compile.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::workflow_service_vm_executables {
namespace {

namespace pg = postgres_pool;
using msgpack::from_hex;
using msgpack::to_hex;
using vm_bytecode_core::RegisterId;

// One function, one register, one state holding `Return` of register 0.
Executable return_r0() {
  vm_instructions_fullset::State state;
  // The instruction is wrapped twice, `Return` in `CoreSet` in `FullSet`, so the blob nests two
  // one-entry maps around it.
  state.instructions.push_back(vm_instructions_fullset::FullSet{
      vm_instructions_coreset::CoreSet{vm_instructions_coreset::Return{RegisterId{0}}}});
  // The trailing 1 is the function's register count, which register 0 needs. It is encoded after
  // the states and so is the last byte of the blob.
  return Executable{{vm_instructions_fullset::Function{{state}, 1}}};
}

// main(x): y = x + 1; return y, compiled as the bridge compiles a registration.
Executable compiled_program() {
  ast::Program program;
  auto* f = program.add_functions();
  f->set_name("main");
  f->mutable_io()->add_inputs("x");
  auto* assign = f->mutable_body()->add_statements()->mutable_assignment();
  assign->add_targets("y");
  auto* sum = assign->mutable_value()->mutable_binary_op();
  sum->mutable_left()->mutable_variable()->set_name("x");
  sum->set_op(ast::BINARY_OPERATOR_ADD);
  sum->mutable_right()->mutable_literal()->set_int_value(1);
  f->mutable_body()
      ->add_statements()
      ->mutable_return_stmt()
      ->mutable_value()
      ->mutable_variable()
      ->set_name("y");
  // Serializing and decoding again sends the program through its wire form before conversion, so
  // the test covers that step as well as the compiler.
  auto decoded = proto::decode<ast::Program>(program.SerializeAsString());
  EXPECT_TRUE(decoded);
  auto converted = vm_ast_old_proto::convert(std::move(*decoded));
  EXPECT_TRUE(converted);
  auto compiled = vm_compiler_for_ast_old::compile_with_metadata(*converted);
  EXPECT_TRUE(compiled) << compiled.error().message();
  return std::move(compiled->executable);
}

// Fixture that gives each test a service and a small pool on the test database. The helpers read
// `vm_executables` directly through that pool, so what a test checks does not depend on what the
// upsert reported.
class ExecutablesTest : public pg_test_support::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    auto pool = pg::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                  pg::PoolOptions{.max_connections = 2});
    // The streamed message is evaluated only when the assertion fails, so `error()` is never
    // called on a connected pool. The same holds for the other assertions here that stream an
    // error.
    ASSERT_TRUE(pool) << pool.error().message();
    pool_.emplace(*pool);
    service_.emplace(PostgresBackend{*pool}, MsgPackCodec{});
  }

  // The stored rows as "name|version|id".
  std::vector<std::string> rows() {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn);
    auto r = conn->query(
        "SELECT name || '|' || version || '|' || id::text AS row FROM vm_executables ORDER BY "
        "name, version");
    EXPECT_TRUE(r) << r.error().message();
    auto col = r->column("row", pg::oid::text);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < r->size(); ++i) out.push_back(*r->text(i, *col));
    return out;
  }

  Bytes stored_bytecode(const WorkflowVersionId& id) {
    auto bytes = PostgresBackend{*pool_}.load_executable(id);
    EXPECT_TRUE(bytes) << bytes.error().message();
    // A failed load yields empty bytes, which differ from every encoded executable, so the
    // caller's comparison fails too.
    return bytes ? bytes->bytecode : Bytes{};
  }

  // The row's version as "xmin|ctid": any write of the row changes it.
  std::string row_version(const std::string& name, const std::string& version) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn);
    pg::Params params;
    params.add_text(name).add_text(version);
    // PostgreSQL writes a new row version on every UPDATE, even one that sets equal values: `xmin`
    // is the transaction that wrote it and `ctid` its place in the table. A row lock alone changes
    // neither.
    auto r = conn->query(
        "SELECT xmin::text || '|' || ctid::text AS v FROM vm_executables "
        "WHERE name = $1 AND version = $2",
        params);
    EXPECT_TRUE(r) << r.error().message();
    // An absent pair gives "". Callers must rule that out for their baseline, since two absent
    // rows would compare equal.
    if (!r || r->size() != 1) return "";
    return *r->text(0, *r->column("v", pg::oid::text));
  }

  ExecutablesService& service() { return *service_; }

 private:
  // Both are optional because they can only be built in `SetUp`, once the pool has connected.
  std::optional<pg::Pool> pool_;
  std::optional<ExecutablesService> service_;
};

TEST_F(ExecutablesTest, WorkedExampleIsStoredByteForByte) {
  auto blob = service().encode_executable(return_r0());
  ASSERT_TRUE(blob);
  // Passing the expected text through `from_hex` and `to_hex` drops its spacing, so both sides
  // have one format and a mismatch prints as readable hex.
  EXPECT_EQ(to_hex(*blob), to_hex(from_hex("91 91 92 91 91 91 81 a7 43 6f 72 65 53 65 74 81 a6 "
                                           "52 65 74 75 72 6e 91 00 01")));
  EXPECT_EQ(blob->size(), 26u);
  const auto candidate = WorkflowVersionId::new_uuid_v4();
  auto id = service().upsert_executable(candidate, "wf", "v1", *blob);
  ASSERT_TRUE(id) << id.error().debug();
  // Getting the candidate back means the insert branch ran. This needs a table without ("wf",
  // "v1") at the start, a pair that other tests store too.
  EXPECT_EQ(*id, candidate);
  EXPECT_EQ(stored_bytecode(*id), *blob);
}

// Takes a compiled program through encode, store, load and decode, with an empty version as an
// ordinary key value.
TEST_F(ExecutablesTest, CompiledExecutableReadsBackThroughTheNodeReader) {
  const Executable compiled = compiled_program();
  auto blob = service().encode_executable(compiled);
  ASSERT_TRUE(blob);
  auto id = service().upsert_executable(WorkflowVersionId::new_uuid_v4(), "wf", "", *blob);
  ASSERT_TRUE(id) << id.error().debug();
  const Bytes stored = stored_bytecode(*id);
  const MsgPackCodec codec;
  auto back = codec.decode<Executable>(stored);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, compiled);
  // Encoding the decoded value must give the same bytes, because the upsert compares bytecode byte
  // for byte: an equal executable that encoded differently would be a Conflict when registered
  // again.
  Bytes again;
  ASSERT_TRUE(codec.encode(again, *back));
  EXPECT_EQ(again, stored);
}

TEST_F(ExecutablesTest, FirstWriteOfAPairWins) {
  const Bytes first = *service().encode_executable(return_r0());
  const Bytes other = *service().encode_executable(compiled_program());
  const auto a = WorkflowVersionId::new_uuid_v4();
  ASSERT_EQ(*service().upsert_executable(a, "wf", "v1", first), a);

  // Same pair, same bytes: the stored id, not the new candidate.
  auto again = service().upsert_executable(WorkflowVersionId::new_uuid_v4(), "wf", "v1", first);
  ASSERT_TRUE(again) << again.error().debug();
  // The row is found by the `existing` branch with `matches` true, so its id comes back and the
  // new candidate is dropped.
  EXPECT_EQ(*again, a);

  // Same pair, other bytes: Conflict, and the row keeps the first bytecode.
  auto conflict = service().upsert_executable(WorkflowVersionId::new_uuid_v4(), "wf", "v1", other);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().debug(), "Conflict");
  EXPECT_EQ(stored_bytecode(a), first);

  // Another version, another name, and the empty name and version are separate pairs.
  const auto b = WorkflowVersionId::new_uuid_v4();
  const auto c = WorkflowVersionId::new_uuid_v4();
  const auto d = WorkflowVersionId::new_uuid_v4();
  // Bytecode is not part of the key: `other` is accepted under "v2" although "v1" holds `first`,
  // and `first` is stored a second time under the empty pair.
  EXPECT_EQ(*service().upsert_executable(b, "wf", "v2", other), b);
  EXPECT_EQ(*service().upsert_executable(c, "other", "v1", other), c);
  EXPECT_EQ(*service().upsert_executable(d, "", "", first), d);
  // Four rows remain, none from the repeated or the conflicting upsert. The empty name and version
  // give "||" plus the id, which sorts first.
  EXPECT_EQ(rows(), (std::vector<std::string>{"|"
                                              "|" +
                                                  d.to_string(),
                                              "other|v1|" + c.to_string(), "wf|v1|" + a.to_string(),
                                              "wf|v2|" + b.to_string()}));
}

// The returned id alone can't show this: an upsert that rewrote the row with its own values would
// return the same id, but would change `xmin` and `ctid`.
TEST_F(ExecutablesTest, KnownPairIsOnlyRead) {
  const Bytes first = *service().encode_executable(return_r0());
  const Bytes other = *service().encode_executable(compiled_program());
  const auto a = WorkflowVersionId::new_uuid_v4();
  ASSERT_EQ(*service().upsert_executable(a, "wf", "v1", first), a);
  const std::string stored = row_version("wf", "v1");
  ASSERT_NE(stored, "");

  struct Case {
    const char* name;
    const Bytes* bytecode;
    bool conflict;
  };
  const Case cases[] = {{"same bytes", &first, false}, {"other bytes", &other, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service().upsert_executable(WorkflowVersionId::new_uuid_v4(), "wf", "v1", *c.bytecode);
    if (c.conflict) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().debug(), "Conflict");
    } else {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(*r, a);
    }
    // Compared with the version taken before the loop, so a write by either case shows up.
    EXPECT_EQ(row_version("wf", "v1"), stored);
  }
}

// Eight threads register one new pair at the same moment, over twenty rounds, and must all get the
// id of the one row stored. A thread whose insert loses the race gets no row from its first
// statement and finds the winner's when `upsert_executable` runs it again.
TEST_F(ExecutablesTest, ConcurrentFirstRegistrationsOfAPairAgreeOnOneId) {
  constexpr int threads = 8;
  constexpr int rounds = 20;
  // One connection per thread: through the fixture's pool of two, at most two statements could
  // overlap.
  auto pool = pg::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                pg::PoolOptions{.max_connections = threads});
  ASSERT_TRUE(pool) << pool.error().message();
  ExecutablesService shared{PostgresBackend{*pool}, MsgPackCodec{}};
  const Bytes blob = *shared.encode_executable(return_r0());
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // A new version each round makes every round a first registration; with a repeated one, later
    // rounds would only read.
    const std::string version = "v" + std::to_string(round);
    std::vector<WorkflowVersionId> candidates;
    for (int i = 0; i < threads; ++i) candidates.push_back(WorkflowVersionId::new_uuid_v4());
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed.
    std::vector<std::optional<tl::expected<WorkflowVersionId, UpsertError>>> results(threads);
    // Holds the workers until the eighth arrives, so their upserts start together. A latch can't
    // be reset, hence a new one each round.
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
      // `i` is captured by value because the loop goes on changing it. The references stay valid
      // because the workers are joined within the round.
      workers.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = shared.upsert_executable(candidates[i], "race", version, blob);
      });
    }
    // Must come before the assertions: they read the slots and may return early, and destroying a
    // thread that is still joinable terminates the process.
    for (auto& w : workers) w.join();
    ASSERT_TRUE(*results[0]) << results[0]->error().debug();
    // The first dereference opens the optional, the second the expected.
    const WorkflowVersionId winner = **results[0];
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), winner), candidates.end());
    for (int i = 0; i < threads; ++i) {
      ASSERT_TRUE(*results[i]) << results[i]->error().debug();
      EXPECT_EQ(**results[i], winner);
    }
  }
  auto all = rows();
  // `rfind` at position 0 is a prefix test. 160 calls must leave 20 rows, one per version.
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& r) { return r.rfind("race|", 0) == 0; }),
            rounds);
}

TEST_F(ExecutablesTest, DatabaseErrorsAreDatabaseCases) {
  auto broken = pg::Pool::connect(secret_string::SecretString::from_str(db_url()));
  ASSERT_TRUE(broken);
  ExecutablesService closed{PostgresBackend{*broken}, MsgPackCodec{}};
  // Copies share one pool, so this also closes the one `closed` holds. `acquire` then fails before
  // any statement is sent, while encoding still works because it uses only the codec.
  broken->close();
  auto r = closed.upsert_executable(WorkflowVersionId::new_uuid_v4(), "wf", "v1",
                                    *closed.encode_executable(return_r0()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Database(" + pg::Error::pool_closed().debug() + ")");
}

}  // namespace
}  // namespace trelvon::workflow_service_vm_executables
