// Registration and outcome polling against a real database, and the initial snapshot as the
// bridge writes it: byte-exact, and read back unchanged through the node's snapshot reader.
#include <trelvon/workflow_service_vm_runtimes/outcome.hpp>
#include <trelvon/workflow_service_vm_runtimes/registration.hpp>

#include <trelvon/msgpack/hex.hpp>
#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/vm_codec_msgpack/runtime.hpp>
#include <trelvon/vm_runtime/runtime.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trelvon::workflow_service_vm_runtimes {
namespace {

namespace pg = postgres_pool;
namespace fs = vm_instructions_fullset;
using msgpack::from_hex;
using msgpack::to_hex;
using vm_bytecode_core::FunctionId;
using vm_bytecode_core::RegisterId;
using vm_runtime::Runtime;
using vm_value::PromiseValue;
using vm_value::ReadyValue;

// Functions each of one state holding `Return` of register 0, with these register counts.
std::shared_ptr<const fs::Executable> executable(std::vector<std::uint64_t> num_regs) {
  fs::Executable exe;
  for (std::uint64_t n : num_regs) {
    fs::State state;
    state.instructions.push_back(fs::FullSet{
        vm_instructions_coreset::CoreSet{vm_instructions_coreset::Return{RegisterId{0}}}});
    exe.functions.push_back(fs::Function{{state}, n});
  }
  return std::make_shared<const fs::Executable>(std::move(exe));
}

// Builds the argument list for an entry point; each value is already resolved (a ReadyValue), so
// no test here starts with a pending promise.
std::vector<PromiseValue> ints(std::vector<std::int64_t> values) {
  std::vector<PromiseValue> out;
  for (auto v : values) out.emplace_back(ReadyValue::from_int(v));
  return out;
}

// Needs no database: it builds runtimes in memory and checks the single frame they start with.
// Arguments fill the registers from 0 upwards, and an entry id must be below the number of
// functions.
TEST(InitialRuntime, RegisterFileAndEntryChecks) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> num_regs;
    std::uint32_t entry;
    std::vector<std::int64_t> args;
    std::optional<std::size_t> registers;  // nothing: the entry is refused
  };
  // The expected register count is the larger of the function's own count and the number of
  // arguments: 5 registers with 2 values give 5, while 2 registers with 3 values give 3.
  const Case cases[] = {
      {"two values, five registers", {5}, 0, {1, 2}, 5},
      {"no values, no registers", {0}, 0, {}, 0},
      {"three values, two registers: all kept", {2}, 0, {1, 2, 3}, 3},
      {"second function", {1, 4}, 1, {7}, 4},
      {"entry id equal to the function count", {1}, 1, {}, std::nullopt},
      {"no function at all", {}, 0, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = Runtime::with_custom_entrypoint(executable(c.num_regs),
                                              {FunctionId{c.entry}, ints(c.args)});
    if (!c.registers) {
      ASSERT_FALSE(rt);
      // The error names the function by the id that was asked for, so the case with entry 1 and
      // one function expects "function f1 is not found in the functions table".
      EXPECT_EQ(vm_runtime::message(rt.error()),
                "function f" + std::to_string(c.entry) + " is not found in the functions table");
      continue;
    }
    ASSERT_TRUE(rt);
    const auto& state = rt->state();
    ASSERT_EQ(state.ready.size(), 1u);
    const auto& frame = state.ready.front();
    EXPECT_EQ(frame.func.value, c.entry);
    EXPECT_EQ(frame.state.value, 0u);
    EXPECT_FALSE(frame.exception);
    EXPECT_TRUE(std::holds_alternative<vm_runtime_core::TopLevel>(frame.kind));
    ASSERT_EQ(frame.regs.size(), *c.registers);
    // Registers past the arguments must be empty slots rather than slots holding a none value.
    // With {5} and two values, slots 0 and 1 hold 1 and 2, and slots 2 to 4 are unset.
    for (std::size_t i = 0; i < frame.regs.size(); ++i) {
      const auto& slot = frame.regs.slots()[i];
      if (i < c.args.size()) {
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->ready(), ReadyValue::from_int(c.args[i]));
      } else {
        EXPECT_FALSE(slot) << "register " << i;
      }
    }
    EXPECT_EQ(state.effect_counter, 0u);
    EXPECT_TRUE(state.select_states.continuations().empty());
  }
}

// Gives each test a pool on the test database, both services built on that pool, and one stored
// executable that the registered items refer to. Tests make items with item(), register them
// through registration_, and write outcomes straight into the table with store_outcome, as no VM
// runs here to produce them.
class RuntimesTest : public pg_test_support::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    auto pool = pg::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                  pg::PoolOptions{.max_connections = 2});
    ASSERT_TRUE(pool) << pool.error().message();
    pool_.emplace(*pool);
    registration_.emplace(PostgresBackend{*pool}, MsgPackCodec{});
    outcomes_.emplace(PostgresBackend{*pool}, MsgPackCodec{});
    exe_ = executable({3});
    // Instances refer to a stored executable, as after compile_and_store.
    run("INSERT INTO vm_executables (id, name, version, bytecode) VALUES ($1, 'wf', '', '')",
        pg::Params{}.add_uuid(backend_postgres::to_uuid(exe_id_)));
  }

  // Uses EXPECT because the ASSERT macros return without a value and so fit only void functions. A
  // failed query is recorded as a test failure and yields an empty Rows.
  pg::Rows run(const char* sql, const pg::Params& params = {}) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn);
    auto rows = conn->query(sql, params);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::move(*rows) : pg::Rows{};
  }

  // Makes an item without storing it: the snapshot is that of a runtime just started at function 0
  // with `arg` in its first register. Each call draws a new vm_id, so two items never conflict
  // unless a test passes the same one again.
  RegistrationItem item(std::int64_t arg) {
    auto rt = Runtime::with_custom_entrypoint(exe_, {FunctionId{0}, ints({arg})});
    EXPECT_TRUE(rt);
    auto blob = registration_->encode_snapshot(rt->state());
    EXPECT_TRUE(blob);
    return RegistrationItem{InstanceId::new_uuid_v4(), exe_id_, std::move(*blob)};
  }

  // (runnable rows, pinned runnable rows) of these ids.
  std::pair<std::int64_t, std::int64_t> runnable(const std::vector<RegistrationItem>& items) {
    std::vector<pg::Uuid> ids;
    for (const auto& i : items) ids.push_back(backend_postgres::to_uuid(i.vm_id));
    // count(node_id) skips nulls, so `pinned` counts just the rows with a node set, while count(*)
    // takes them all.
    auto rows =
        run("SELECT count(*) AS n, count(node_id) AS pinned FROM runnable_workloads "
            "WHERE workload_id = ANY($1)",
            pg::Params{}.add_uuid_array(ids));
    return {*rows.int8(0, *rows.column("n", pg::oid::int8)),
            *rows.int8(0, *rows.column("pinned", pg::oid::int8))};
  }

  // The column name is joined into the SQL text because a statement parameter can stand for a
  // value but not for a column. Callers pass "result" or "error"; the other column is left out of
  // the insert.
  void store_outcome(const InstanceId& id, const char* column, const Bytes& blob) {
    const std::string sql =
        std::string("INSERT INTO vm_execution_results (vm_id, ") + column + ") VALUES ($1, $2)";
    run(sql.c_str(), pg::Params{}.add_uuid(backend_postgres::to_uuid(id)).add_bytea(blob));
  }

  std::optional<pg::Pool> pool_;
  std::optional<RegistrationService> registration_;
  std::optional<OutcomePollingService> outcomes_;
  // The executable that item() starts its runtimes from. Decoding a stored snapshot takes it
  // again, because the snapshot is read back against an executable.
  std::shared_ptr<const fs::Executable> exe_;
  // Drawn anew for each test's fixture; SetUp inserts the vm_executables row under this id before
  // a test registers anything.
  ids::WorkflowVersionId exe_id_ = ids::WorkflowVersionId::new_uuid_v4();
};

// Pins the encoding of a fresh runtime with two registers and one argument, 5, so that both a
// filled and an empty register are covered. A change of format that still reads back its own
// output would pass a round trip but fails here.
TEST_F(RuntimesTest, WorkedExampleSnapshotByteForByte) {
  auto rt = Runtime::with_custom_entrypoint(executable({2}), {FunctionId{0}, ints({5})});
  ASSERT_TRUE(rt);
  auto blob = registration_->encode_snapshot(rt->state());
  ASSERT_TRUE(blob);
  // The expected text goes through from_hex and to_hex so that its spacing does not matter, and
  // comparing hex rather than raw bytes keeps a mismatch readable.
  EXPECT_EQ(to_hex(*blob),
            to_hex(from_hex("96 02 91 96 00 00 92 81 a5 52 65 61 64 79 81 a3 49 6e 74 05 c0 c0 "
                            "90 a8 54 6f 70 4c 65 76 65 6c 00 80 92 00 80 00")));
  EXPECT_EQ(blob->size(), 38u);
}

TEST_F(RuntimesTest, RegistersSnapshotAndRunnableRowsInOneStatement) {
  std::vector<RegistrationItem> items{item(1), item(2), item(3)};
  auto existed = registration_->register_vm_runtimes(items);
  ASSERT_TRUE(existed) << existed.error().debug();
  EXPECT_TRUE(existed->empty());
  // Three runnable rows, none of them with a node: registration leaves node_id unset.
  EXPECT_EQ(runnable(items), std::make_pair(std::int64_t{3}, std::int64_t{0}));

  // The stored snapshot is the written blob and revives through the node's reader.
  const PostgresBackend backend{*pool_};
  for (const auto& i : items) {
    auto stored = backend.load_for_revive(i.vm_id);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->snapshot, i.snapshot);
    EXPECT_EQ(stored->executable_id, exe_id_);
    // Decoding and encoding again must give the same bytes, which shows that the reader drops
    // nothing that the writer put in.
    auto rt = vm_codec_msgpack::decode_runtime(MsgPackCodec{}, stored->snapshot, exe_);
    ASSERT_TRUE(rt) << rt.error().message();
    Bytes again;
    ASSERT_TRUE(vm_codec_msgpack::encode_snapshot(MsgPackCodec{}, again, rt->state()));
    EXPECT_EQ(again, i.snapshot);
  }

  // Registered ids come back in input order; the new one among them is registered.
  std::vector<RegistrationItem> mixed{items[2], item(4), items[0]};
  // Only item(4) is new, so the statement returns one row for three items and the service has to
  // work out the other two. The expected order is items[2] before items[0], as in the input, not
  // the order of their first registration.
  auto second = registration_->register_vm_runtimes(mixed);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(*second, (std::vector<InstanceId>{items[2].vm_id, items[0].vm_id}));
  EXPECT_EQ(runnable({mixed[1]}).first, 1);
}

TEST_F(RuntimesTest, ClosedPoolIsADatabaseError) {
  auto other = pg::Pool::connect(secret_string::SecretString::from_str(db_url()));
  ASSERT_TRUE(other);
  // The service gets its copy of the pool before the close, so the expected error also depends on
  // the copies sharing one closed state.
  const RegistrationService closed{PostgresBackend{*other}, MsgPackCodec{}};
  other->close();
  // item() encodes through the fixture's own service and touches no database, so the only failure
  // left is the closed pool met by register_vm_runtimes.
  std::vector<RegistrationItem> items{item(1)};
  auto r = closed.register_vm_runtimes(items);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Database(" + pg::Error::pool_closed().debug() + ")");
}

// Asks in one poll for an instance in each situation: a value, an exception, a blob that cannot be
// decoded, a registered instance without an outcome, and an id that was never registered. The poll
// returns blobs undecoded, so the bad one fails only in row_outcome and does not spoil the others.
TEST_F(RuntimesTest, OnePollReadsTheOutcomesOfManyInstances) {
  const MsgPackCodec codec;
  Bytes value_blob;
  ASSERT_TRUE(codec.encode(value_blob, ReadyValue::from_int(7)));
  Bytes exception_blob;
  ASSERT_TRUE(codec.encode(exception_blob, OutcomeException{"ValueError", ReadyValue::none()}));
  std::vector<RegistrationItem> items{item(1), item(2), item(3), item(4)};
  ASSERT_TRUE(registration_->register_vm_runtimes(items));
  store_outcome(items[0].vm_id, "result", value_blob);
  store_outcome(items[1].vm_id, "error", exception_blob);
  // MessagePack never uses the byte c1, so no decoder can accept this blob.
  store_outcome(items[2].vm_id, "result", from_hex("c1"));
  const InstanceId unknown = InstanceId::new_uuid_v4();

  const std::vector<InstanceId> asked{items[0].vm_id, items[1].vm_id, items[2].vm_id,
                                      items[3].vm_id, unknown};
  auto polled = outcomes_->poll_outcomes(asked);
  ASSERT_TRUE(polled) << polled.error().debug();
  // `answered` counts the ids the poll has dealt with, not the rows it found: 5 here, though only
  // 3 of them have a row.
  EXPECT_EQ(polled->answered, asked.size());
  // Keyed by id so that the checks below do not lean on the order of the rows.
  std::map<InstanceId, OutcomeRow> by_id;
  for (auto& row : polled->rows) by_id.emplace(row.vm_id, std::move(row));
  ASSERT_EQ(by_id.size(), 3u);

  auto value = row_outcome(codec, by_id.at(items[0].vm_id));
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(std::get<ReadyValue>(*value), ReadyValue::from_int(7));
  auto raised = row_outcome(codec, by_id.at(items[1].vm_id));
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(std::get<OutcomeException>(*raised),
            (OutcomeException{"ValueError", ReadyValue::none()}));
  auto bad = row_outcome(codec, by_id.at(items[2].vm_id));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("deserialize outcome: ", 0), 0u) << bad.error().message();
  // A row with neither a result nor an error is reported as corrupt with its id, rather than taken
  // for an instance that is still running.
  auto corrupt = row_outcome(codec, OutcomeRow{unknown, std::nullopt, std::nullopt});
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), "poll outcome: CorruptRow(" + unknown.to_string() + ")");
  // Each row read says how large it is stored; one past what a reply could carry is its error,
  // whatever it holds, and one at that size is still read.
  for (const auto& [id, row] : by_id) EXPECT_GT(row.stored_bytes, 0u);
  // One byte over the limit gives a successful call holding an exception, not an error, so a
  // waiter receives it as the workflow's outcome. Both blobs are empty here, which shows that the
  // size is looked at before them.
  auto unread = row_outcome(
      codec, OutcomeRow{unknown, std::nullopt, std::nullopt, max_read_outcome_bytes + 1});
  ASSERT_TRUE(unread) << unread.error().message();
  EXPECT_EQ(std::get<OutcomeException>(*unread),
            (OutcomeException{
                "ResourceLimitError",
                ReadyValue::from_string("the workflow's outcome is stored in 104857601 bytes, more "
                                        "than a reply to a client can carry (the 26214400-byte "
                                        "message limit)")}));
  // The limit itself is still allowed: at exactly this size row_outcome goes on to the blobs,
  // finds neither, and fails.
  auto at_limit =
      row_outcome(codec, OutcomeRow{unknown, std::nullopt, std::nullopt, max_read_outcome_bytes});
  ASSERT_FALSE(at_limit);

  // The existence check of the ids without a row: the registered one exists.
  const std::vector<InstanceId> without{items[3].vm_id, unknown};
  // A missing outcome row alone does not tell a running instance from an unknown one; this second
  // query does, by returning only the ids that are registered.
  auto found = outcomes_->find_existing_vm_runtimes(without);
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(*found, std::vector<InstanceId>{items[3].vm_id});
}

// A poll carries at most its bytes of outcomes per statement: the rows whose running sum of blob
// sizes, in the ids' order, stays within the bound (the first always, however large; a blob
// over what a reply carries costs nothing, only its size is read), and `answered` says how far
// it got, so that the next statement starts after it. Generated from a fixed seed: values and
// exceptions of mixed sizes (some stored out of line), ids without a row, bounds from one byte
// to more than all of it. Every stored outcome comes back once, in the ids' order, in the
// statements the rule gives.
TEST_F(RuntimesTest, APollCarriesAtMostItsBytesPerStatementAndFindsEveryOutcome) {
  // The fixed seed repeats the sizes, columns, shuffles and cuts on each run of the same build.
  // The ids themselves are still random, so nothing below may depend on their values.
  std::mt19937 random(20261218);
  std::map<InstanceId, std::size_t> read_bytes;  // the bytes a poll reads of each stored row
  std::vector<InstanceId> all;
  for (int i = 0; i < 40; ++i) {
    const InstanceId id = InstanceId::new_uuid_v4();
    all.push_back(id);
    // Leaves out every fifth id (4, 9, 14 and so on), so 32 of the 40 have a row and the gaps lie
    // among them.
    if (i % 5 == 4) continue;  // no row
    // About one blob in four has 3,000 to 22,999 bytes, the rest 1 to 600, so that a bound such as
    // 700 sometimes takes several rows and sometimes less than one.
    const std::size_t size = random() % 4 == 0 ? 3'000 + random() % 20'000 : 1 + random() % 600;
    Bytes blob(size);
    // The bytes need not decode to anything: this test looks at sizes and order and never calls
    // row_outcome.
    for (auto& b : blob) b = static_cast<std::uint8_t>(random());
    store_outcome(id, random() % 2 == 0 ? "result" : "error", blob);
    read_bytes.emplace(id, size);
  }
  // One row stored larger than a reply carries: only its size is read.
  const InstanceId huge = all[7];
  // The server builds the oversized text itself, which avoids sending more than 100 MB as a
  // parameter. Clearing `result` leaves `error` as the one blob, whichever column the loop had
  // filled.
  run("UPDATE vm_execution_results SET result = NULL, error = "
      "convert_to(repeat('x', $2::int), 'UTF8') WHERE vm_id = $1",
      pg::Params{}
          .add_uuid(backend_postgres::to_uuid(huge))
          .add_int8(static_cast<std::int64_t>(max_read_outcome_bytes + 1)));
  // Counts as zero in the model below, because its blob is not read and so takes nothing from a
  // statement's bound.
  read_bytes[huge] = 0;

  for (int round = 0; round < 8; ++round) {
    std::vector<InstanceId> ids = all;
    std::shuffle(ids.begin(), ids.end(), random);
    // Keeps a random prefix of the shuffled ids, between 1 and all 40, so the list to poll is
    // never empty.
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(1 + random() % ids.size()), ids.end());
    std::vector<InstanceId> expected;
    for (const auto& id : ids) {
      if (read_bytes.count(id) != 0) expected.push_back(id);
    }
    // A bound of 1 gives each nonempty blob its own statement, and 1 << 30 is above the sum of
    // them all, so one statement suffices. The two between them split the list unevenly.
    for (const std::size_t bound :
         {std::size_t{1}, std::size_t{700}, std::size_t{25'000}, std::size_t{1} << 30}) {
      SCOPED_TRACE(fmt::format("round {} bound {}", round, bound));
      std::size_t statements = 0;
      // Works out the number of statements independently of the service: each takes its first row
      // whatever its size, then further rows while the sum stays within the bound. With sizes 400,
      // 300 and 1 and a bound of 700, the first statement takes two rows (exactly 700) and the
      // second takes the last.
      for (std::size_t i = 0; i < expected.size(); ++statements) {
        std::size_t sum = read_bytes.at(expected[i++]);
        while (i < expected.size() && sum + read_bytes.at(expected[i]) <= bound) {
          sum += read_bytes.at(expected[i++]);
        }
      }
      std::vector<InstanceId> got;
      std::size_t sent = 0;
      // Polls as a caller would, cutting off the answered ids after each statement until none is
      // left.
      for (std::span<const InstanceId> rest(ids); !rest.empty(); ++sent) {
        auto polled = outcomes_->poll_outcomes(rest, bound);
        ASSERT_TRUE(polled) << polled.error().debug();
        // Without progress the loop would never end, and a count above rest.size() would make the
        // subspan below undefined, so both stop the test.
        ASSERT_GT(polled->answered, 0u);
        ASSERT_LE(polled->answered, rest.size());
        for (const auto& row : polled->rows) {
          got.push_back(row.vm_id);
          EXPECT_EQ(row.stored_bytes > max_read_outcome_bytes, row.vm_id == huge);
          // The huge row comes back with its size but without its blob, so there is nothing to
          // measure for it.
          if (row.vm_id != huge) {
            EXPECT_EQ((row.result ? row.result : row.error)->size(), read_bytes.at(row.vm_id));
          }
        }
        rest = rest.subspan(polled->answered);
      }
      // Comparing whole lists checks three things at once: no row is missing, none comes twice,
      // and the order of the ids holds across statements.
      EXPECT_EQ(got, expected);
      // When none of the chosen ids has a row the model counts 0, yet one poll is needed to find
      // that out. The equality also requires the last statement to answer the trailing ids without
      // rows, as otherwise one more would be sent.
      EXPECT_EQ(sent, std::max<std::size_t>(statements, 1));
    }
  }
}

// The position of a blob decides how it is read: the second argument as a value, the third as an
// exception. The last case passes a valid value blob in the exception's place, and it must be
// refused rather than returned as a value.
TEST(Outcome, DecodePrefersTheErrorBlob) {
  const MsgPackCodec codec;
  Bytes value_blob;
  ASSERT_TRUE(codec.encode(value_blob, ReadyValue::from_string("ok")));
  Bytes exception_blob;
  ASSERT_TRUE(codec.encode(exception_blob, OutcomeException{"KeyError", ReadyValue::from_int(1)}));
  auto value = decode(codec, value_blob, std::nullopt);
  ASSERT_TRUE(value);
  EXPECT_EQ(std::get<ReadyValue>(*value), ReadyValue::from_string("ok"));
  auto exception = decode(codec, std::nullopt, exception_blob);
  ASSERT_TRUE(exception);
  EXPECT_EQ(std::get<OutcomeException>(*exception).type_id, "KeyError");
  auto wrong = decode(codec, std::nullopt, value_blob);
  EXPECT_FALSE(wrong);
}

// Each text is built from the outside in: the step that failed, then the debug form of the error
// inside it. The same database error therefore reads differently under a poll and under the
// existence check, while NotFound and Stopped carry nothing and have fixed texts.
TEST(Outcome, ErrorTexts) {
  const auto id = InstanceId::new_uuid_v4();
  const auto db = pg::Error::pool_timed_out();
  struct Case {
    WaitForOutcomeError error;
    std::string message;
  };
  const Case cases[] = {
      {{WaitForOutcomeError::Poll{{PollOutcomeError::Database{db}}}},
       "poll outcome: Database(" + db.debug() + ")"},
      {{WaitForOutcomeError::Poll{{PollOutcomeError::CorruptRow{id}}}},
       "poll outcome: CorruptRow(" + id.to_string() + ")"},
      {{WaitForOutcomeError::FindExisting{{db}}},
       "find existing vm runtime: Database(" + db.debug() + ")"},
      {{WaitForOutcomeError::NotFound{}}, "instance not found"},
      {{WaitForOutcomeError::Stopped{}}, "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace trelvon::workflow_service_vm_runtimes
