#include "fakes.hpp"
#include "pg_support.hpp"

#include <trelvon/action_effect_reconciler/instance_fences.hpp>
#include <trelvon/action_effect_reconciler/request_batcher.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

namespace trelvon::action_effect_reconciler {
namespace {

using namespace testing;
using pinning_testing::LogCapture;
using request_batcher::Recorded;
using request_batcher::RecordError;
using request_batcher::Replayed;
using request_batcher::Reply;
using vm_value::ReadyValue;

class RecordingTest : public RequestPgTest {
 protected:
  request_batcher::Settings settings() {
    request_batcher::Settings s{node};
    return s;
  }
  backend_postgres::ActionCallRequestRecord record(const InstanceId& vm, std::uint64_t promise,
                                                   std::uint64_t effect, std::uint8_t byte) {
    return {vm, promise, effect, backend_postgres::Bytes{byte}};
  }
  std::string kind(const Reply& r) {
    if (!r) return request_batcher::debug(r.error());
    return std::holds_alternative<Recorded>(*r) ? "Recorded" : "Replayed";
  }
  ids::NodeId node = ids::NodeId::new_uuid_v4();
};

// New, replayed and diverging records in one batch are answered one by one; only the diverging
// one is rejected, and every new row is stored locked by this node.
TEST_F(RecordingTest, ABatchAnswersEachRecordAndRejectsOnlyTheDivergingOnes) {
  LogCapture logs;
  const InstanceId vm = InstanceId::new_uuid_v4();
  request_batcher::Flush flush(backend(), settings());
  const std::vector<backend_postgres::ActionCallRequestRecord> earlier{record(vm, 1, 1, 1),
                                                                       record(vm, 2, 2, 2)};
  auto first = flush(earlier);
  ASSERT_EQ(kind(first[0]), "Recorded");
  ASSERT_EQ(kind(first[1]), "Recorded");

  struct Case {
    backend_postgres::ActionCallRequestRecord record;
    std::string expected;
  };
  const std::vector<Case> cases{
      {record(vm, 3, 3, 3), "Recorded"},
      {record(vm, 1, 1, 1), "Replayed"},
      {record(vm, 2, 2, 9), "Rejected"},  // another payload
      {record(vm, 4, 4, 4), "Recorded"},
  };
  std::vector<backend_postgres::ActionCallRequestRecord> batch;
  for (const Case& c : cases) batch.push_back(c.record);
  auto replies = flush(batch);
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].record.promise_state_id);
    EXPECT_EQ(kind(replies[i]), cases[i].expected);
  }
  EXPECT_EQ(logs.count("divergent request payload in a batch"), 1u);
  for (std::uint64_t p : {3, 4}) EXPECT_EQ(locked_by(vm, p), node.to_string());
  EXPECT_GT(expires_in(vm, 3), 10.0);
}

// A statement cancelled at its limit is not sent again whole: on a server that takes 0.3 s a
// row, under a limit of 1 s, a batch of eight requests goes as 8 (cancelled), 4 (cancelled),
// then 2 at a time, each try after a pause; every request is recorded, locked by this node.
// (Sent whole again and again, the eight would never be recorded: the stop's grace ends the
// flush after 20 s.)
TEST_F(RecordingTest, AStatementCancelledAtItsLimitIsTriedWithFewerRequests) {
  LogCapture logs;
  exec(
      "CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(0.3); RETURN NEW; END $$; "
      "CREATE TRIGGER slow_row BEFORE INSERT ON action_call_requests "
      "FOR EACH ROW EXECUTE FUNCTION slow_row()");
  auto limited = postgres_pool::Pool::connect(
      secret_string::SecretString::from_str(db_url()),
      postgres_pool::PoolOptions{.max_connections = 2,
                                 .statement_timeout = std::chrono::milliseconds(1000),
                                 .cancel_timeout = std::chrono::milliseconds(1000)});
  ASSERT_TRUE(limited.has_value()) << limited.error().message();
  const InstanceId vm = InstanceId::new_uuid_v4();
  request_batcher::Settings s = settings();
  s.stop.cancel();
  s.grace = std::chrono::seconds(20);
  request_batcher::Flush flush(backend_postgres::PostgresBackend(*limited), s);
  std::vector<backend_postgres::ActionCallRequestRecord> batch;
  for (std::uint64_t p = 1; p <= 8; ++p) {
    batch.push_back({vm, p, p, backend_postgres::Bytes(1000, static_cast<std::uint8_t>(p))});
  }
  const auto replies = flush(std::move(batch));
  ASSERT_EQ(replies.size(), 8u);
  for (const auto& r : replies) EXPECT_EQ(kind(r), "Recorded");
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM action_call_requests WHERE vm_id = '{}'::uuid "
                               "AND locked_by = '{}'::uuid",
                               vm.to_string(), node.to_string())),
            "8");
  EXPECT_EQ(logs.count({"WARN", "recording a request batch failed; retrying", "57014"}), 2u);
  EXPECT_EQ(logs.count({"backoff=25ms", "statement_bytes=4000"}), 1u);
  EXPECT_EQ(logs.count({"backoff=50ms", "statement_bytes=2000"}), 1u);
}

// A node writes no request for an instance it no longer holds: a fenced instance's records are
// answered `Fenced` before the statement, and the statement writes nothing for an instance
// whose outcome is stored (a replay: nothing to deliver); a stored outcome removes the rows an
// instance still had.
TEST_F(RecordingTest, NothingIsRecordedForAFencedOrFinishedInstanceAndAnOutcomeRemovesItsRows) {
  const InstanceId live = InstanceId::new_uuid_v4();
  const InstanceId fenced = InstanceId::new_uuid_v4();
  const InstanceId finished = InstanceId::new_uuid_v4();
  const InstanceId finishing = InstanceId::new_uuid_v4();
  auto fences = std::make_shared<InstanceFences>();
  const task_kit::CancellationToken live_fence, fenced_fence;
  auto live_entry = fences->enter(live, live_fence);
  auto fenced_entry = fences->enter(fenced, fenced_fence);
  fenced_fence.cancel();
  auto s = settings();
  s.fences = fences;
  request_batcher::Flush flush(backend(), s);
  const auto outcome = [&](const InstanceId& vm) {
    exec(
        fmt::format("INSERT INTO vm_execution_results (vm_id, result) VALUES ('{}'::uuid, "
                    "'\\x01'::bytea)",
                    vm.to_string()));
  };
  outcome(finished);
  ASSERT_EQ(kind(flush(std::vector{record(finishing, 1, 1, 1)})[0]), "Recorded");

  struct Case {
    InstanceId vm;
    std::string expected;
    std::size_t rows;  // the instance's request rows afterwards
  };
  const std::vector<Case> cases{
      {live, "Recorded", 1},
      {fenced, "Fenced", 0},
      {finished, "Replayed", 0},
  };
  std::vector<backend_postgres::ActionCallRequestRecord> batch;
  for (const Case& c : cases) batch.push_back(record(c.vm, 7, 7, 7));
  const auto replies = flush(batch);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expected);
    EXPECT_EQ(kind(replies[i]), cases[i].expected);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM action_call_requests WHERE vm_id = "
                                 "'{}'::uuid",
                                 cases[i].vm.to_string())),
              std::to_string(cases[i].rows));
  }
  // A batch of fenced records only runs no statement at all.
  EXPECT_EQ(kind(flush(std::vector{record(fenced, 8, 8, 8)})[0]), "Fenced");

  outcome(finishing);
  EXPECT_EQ(locked_by(finishing, 1), "gone") << "the outcome removes the instance's requests";
  EXPECT_EQ(locked_by(live, 7), node.to_string()) << "another instance's rows stay";
}

TEST_F(RecordingTest, ARecordThatCannotFitTheStoreIsRejectedAlone) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  request_batcher::Flush flush(backend(), settings());
  const std::vector<backend_postgres::ActionCallRequestRecord> batch{
      record(vm, std::uint64_t{1} << 63, 1, 1), record(vm, 2, 2, 2)};
  auto replies = flush(batch);
  EXPECT_EQ(kind(replies[0]), "Rejected");
  EXPECT_EQ(kind(replies[1]), "Recorded");
}

TEST_F(RecordingTest, AFailingDatabaseIsRetriedAndTheBatchAnsweredOnceItRecovers) {
  LogCapture logs;
  const InstanceId vm = InstanceId::new_uuid_v4();
  exec("ALTER TABLE action_call_requests RENAME TO action_call_requests_away");
  std::vector<Reply> replies;
  auto t = task_kit::Thread::spawn({"flush"}, [&] {
    request_batcher::Flush flush(backend(), settings());
    const std::vector<backend_postgres::ActionCallRequestRecord> batch{record(vm, 1, 1, 1)};
    replies = flush(batch);
  });
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(logs.wait_for({"recording a request batch failed; retrying", "backoff=50ms"}));
  exec("ALTER TABLE action_call_requests_away RENAME TO action_call_requests");
  t->join();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(kind(replies[0]), "Recorded");
  EXPECT_EQ(logs.count({"recording a request batch failed; retrying", "backoff=25ms"}), 1u);
}

TEST_F(RecordingTest, ShutdownEndsTheRetriesWithinTheGracePeriod) {
  LogCapture logs;
  exec("ALTER TABLE action_call_requests RENAME TO action_call_requests_away");
  auto s = settings();
  s.grace = std::chrono::milliseconds(200);
  task_kit::CancellationToken stop = s.stop;
  std::vector<Reply> replies;
  auto t = task_kit::Thread::spawn({"flush"}, [&] {
    request_batcher::Flush flush(backend(), s);
    const std::vector<backend_postgres::ActionCallRequestRecord> batch{
        record(InstanceId::new_uuid_v4(), 1, 1, 1)};
    replies = flush(batch);
  });
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(logs.wait_for("recording a request batch failed; retrying"));
  stop.cancel();
  t->join();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(kind(replies[0]), "BatcherGone");
}

}  // namespace
}  // namespace trelvon::action_effect_reconciler
