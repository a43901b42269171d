#include "support.hpp"

#include <trelvon/action_completions_reconciler/poller.hpp>
#include <trelvon/action_completions_reconciler/writer.hpp>
#include <trelvon/metrics/debugging_recorder.hpp>
#include <trelvon/metrics/metrics.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace trelvon::action_completions_reconciler {
namespace {

using namespace testing;
using action_runtime_core::ActionCallStage;
using pinning_testing::LogCapture;

class WriterTest : public pinning_testing::PinningPgTest {
 protected:
  std::string stored(const ids::InstanceId& vm, std::uint64_t promise) {
    auto rows =
        column(fmt::format("SELECT encode(execution_result, 'hex') FROM action_call_completions "
                           "WHERE vm_id = '{}'::uuid AND promise_state_id = {}",
                           vm.to_string(), promise));
    return rows.empty() ? "none" : rows[0];
  }
  std::vector<Completion> batch(std::initializer_list<Completion> c) { return {c}; }
  vm_codec_msgpack::MsgPackCodec codec;
};

TEST_F(WriterTest, RecordsEachOutcomeAsItsResultBlobAndTheTriggerRemovesTheRequest) {
  const auto vm = ids::InstanceId::new_uuid_v4();
  exec(fmt::format(
      "INSERT INTO action_call_requests (vm_id, promise_state_id, effect_number, request) "
      "VALUES ('{}'::uuid, 1, 10, '\\x00')",
      vm.to_string()));
  ScriptedProvider provider;
  provider.script.push_back(batch(
      {value_completion(vm, 1, 10, 7), lost_completion(vm, 2, 11, ActionCallStage::NotStarted)}));
  provider.script.push_back(batch({lost_completion(vm, 3, 12, ActionCallStage::Unknown)}));
  int recorded = 0;
  writer::Options options;
  options.on_recorded = [&](auto) { ++recorded; };
  auto ended = writer::run(provider, backend(), codec, options);
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_EQ(recorded, 2) << "the poller is woken after every recorded batch";

  struct Case {
    std::uint64_t promise;
    std::string blob;
  };
  const Case cases[] = {
      {1, "81a24f6b81a556616c7565" + hex([&] {
            backend_postgres::Bytes b;
            (void)codec.encode(b, ReadyValue::from_int(7));
            return b;
          }())},
      {2, "81a345727291aa4e6f7453746172746564"},
      {3, "81a345727291a7556e6b6e6f776e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.promise);
    EXPECT_EQ(stored(vm, c.promise), c.blob);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM action_call_requests"), "0");
}

TEST_F(WriterTest, FirstWriteWinsAndConflictsAreReportedOnce) {
  LogCapture logs;
  const auto vm = ids::InstanceId::new_uuid_v4();
  ScriptedProvider provider;
  provider.script.push_back(batch({value_completion(vm, 1, 10, 7)}));
  provider.script.push_back(batch({value_completion(vm, 1, 10, 7)}));  // the same again
  provider.script.push_back(batch({value_completion(vm, 1, 10, 8)}));  // another result
  ASSERT_TRUE(writer::run(provider, backend(), codec, {}).has_value());
  backend_postgres::Bytes seven;
  (void)codec.encode(seven, ReadyValue::from_int(7));
  EXPECT_EQ(stored(vm, 1), "81a24f6b81a556616c7565" + hex(seven));
  EXPECT_EQ(logs.count({"conflicting execution results for already-recorded completions; first "
                        "write wins",
                        "conflicting=1"}),
            1u);
}

// After each batch the results stored as given are handed to this node's waiting VMs; a result
// that lost to an earlier one for its key is not, and its VM gets the stored one from a poll.
TEST_F(WriterTest, HandsOutExactlyTheResultsStoredAsGiven) {
  const auto vm = ids::InstanceId::new_uuid_v4();
  ScriptedProvider provider;
  provider.script.push_back(batch({value_completion(vm, 1, 10, 7)}));
  provider.script.push_back(batch({value_completion(vm, 1, 10, 8), value_completion(vm, 2, 11, 9),
                                   value_completion(vm, 3, 12, 4)}));
  provider.script.push_back(batch({value_completion(vm, 3, 12, 4)}));  // the same again
  auto [ack_tx, ack_rx] = task_kit::unbounded_queue<CompletionKey>();
  auto reg = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(ack_tx);
  auto handle = reg.registrar.subscribe(vm);
  std::vector<std::pair<std::uint64_t, std::string>> handed;
  writer::Options options;
  options.on_recorded = [&, deliver = reg.driver.deliverer()](
                            std::span<const backend_postgres::CompletionRecord> rows) {
    for (const auto& r : rows) handed.emplace_back(r.key.promise_state_id, hex(r.execution_result));
    poller::deliver_recorded(deliver, codec, rows);
  };
  ASSERT_TRUE(writer::run(provider, backend(), codec, options).has_value());

  auto blob = [&](int v) {
    backend_postgres::Bytes b;
    (void)codec.encode(b, ActionCallResult{action_runtime_core::ActionCallOutcome<ReadyValue>{
                              ReadyValue::from_int(v)}});
    return hex(b);
  };
  EXPECT_EQ(handed, (std::vector<std::pair<std::uint64_t, std::string>>{
                        {1, blob(7)}, {2, blob(9)}, {3, blob(4)}, {3, blob(4)}}));
  auto taken = handle.examine(std::vector<std::uint64_t>{1, 2, 3});
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  std::map<std::uint64_t, std::string> got;
  for (BufferedCompletion& item : **taken) {
    backend_postgres::Bytes b;
    (void)codec.encode(b, item.outcome);
    got[item.promise_state_id] = hex(b);
  }
  EXPECT_EQ(got, (std::map<std::uint64_t, std::string>{{1, blob(7)}, {2, blob(9)}, {3, blob(4)}}));
}

// The batch sizes of the completions statements, from the metrics every statement records.
metrics::DebuggingRecorder& statement_metrics() {
  static auto* rec = [] {
    auto r = std::make_shared<metrics::DebuggingRecorder>();
    metrics::install_recorder(r);
    return new std::shared_ptr<metrics::DebuggingRecorder>(r);
  }();
  return **rec;
}

// A batch of results larger than one statement's bytes goes in several statements, each within
// the bound (a larger result alone), in order; every result is stored and handed out once the
// batch is.
TEST_F(WriterTest, ResultsGoInStatementsWithinTheirBytes) {
  statement_metrics().clear();
  const auto vm = ids::InstanceId::new_uuid_v4();
  const std::size_t sizes[] = {300, 300, 2000, 100, 100, 100, 10};
  std::vector<Completion> completions;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    completions.push_back(Completion{writer::Metadata{vm, {10 + i, i + 1}},
                                     action_runtime_core::ActionCallOutcome<ReadyValue>{
                                         ReadyValue::from_string(std::string(sizes[i], 'r'))}});
  }
  ScriptedProvider provider;
  provider.script.push_back(std::move(completions));
  std::vector<std::size_t> handed;
  writer::Options options;
  options.max_bytes = 1000;
  options.on_recorded = [&](std::span<const backend_postgres::CompletionRecord> rows) {
    for (const auto& r : rows) {
      EXPECT_GE(r.execution_result.size(), sizes[r.key.promise_state_id - 1]);
      handed.push_back(r.key.promise_state_id);
    }
  };
  ASSERT_TRUE(writer::run(provider, backend(), codec, options).has_value());
  EXPECT_EQ(handed, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(scalar("SELECT count(*) FROM action_call_completions"), "7");
  // Each result's blob is its text and 12 to 14 bytes: 300 + 300 fit, 2000 goes alone, and
  // 3 x 100 and 10 fit.
  EXPECT_EQ(statement_metrics().histogram_values({"trelvon_postgres_queries_batch_size",
                                                  {{"label", "insert:action_call_completions"}}}),
            (std::vector<double>{2, 1, 4}));
}

// A statement cancelled at its limit is not sent again whole: on a server that takes 0.3 s a
// row, under a limit of 1 s, a batch of eight results goes as 8 (cancelled), 4 (cancelled), then
// 2 at a time, each try after a pause; every result is stored and handed out once. (Sent whole
// again and again, the eight would never be stored: the writer is stopped after 20 s.)
TEST_F(WriterTest, AStatementCancelledAtItsLimitIsTriedWithFewerResults) {
  statement_metrics().clear();
  LogCapture logs;
  exec(
      "CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(0.3); RETURN NEW; END $$; "
      "CREATE TRIGGER slow_row BEFORE INSERT ON action_call_completions "
      "FOR EACH ROW EXECUTE FUNCTION slow_row()");
  auto limited = postgres_pool::Pool::connect(
      secret_string::SecretString::from_str(db_url()),
      postgres_pool::PoolOptions{.max_connections = 2,
                                 .statement_timeout = std::chrono::milliseconds(1000),
                                 .cancel_timeout = std::chrono::milliseconds(1000)});
  ASSERT_TRUE(limited.has_value()) << limited.error().message();
  const backend_postgres::PostgresBackend slow(*limited);
  const auto vm = ids::InstanceId::new_uuid_v4();
  std::vector<Completion> completions;
  for (std::uint64_t i = 1; i <= 8; ++i) {
    completions.push_back(Completion{writer::Metadata{vm, {10 + i, i}},
                                     action_runtime_core::ActionCallOutcome<ReadyValue>{
                                         ReadyValue::from_string(std::string(1000, 'r'))}});
  }
  ScriptedProvider provider;
  provider.script.push_back(std::move(completions));
  const task_kit::CancellationToken stop;
  const task_kit::CancellationToken finished;
  std::thread stopper([&] {
    if (task_kit::sleep_for(std::chrono::seconds(20), finished)) stop.cancel();
  });
  std::vector<std::uint64_t> handed;
  writer::Options options;
  options.stop = stop;
  options.grace = std::chrono::milliseconds(0);
  options.on_recorded = [&](std::span<const backend_postgres::CompletionRecord> rows) {
    for (const auto& r : rows) handed.push_back(r.key.promise_state_id);
  };
  const auto ended = writer::run(provider, slow, codec, options);
  finished.cancel();
  stopper.join();
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(scalar("SELECT count(*) FROM action_call_completions"), "8");
  EXPECT_EQ(statement_metrics().histogram_values({"trelvon_postgres_queries_batch_size",
                                                  {{"label", "insert:action_call_completions"}}}),
            (std::vector<double>{8, 4, 2, 2, 2, 2}));
  EXPECT_EQ(logs.count({"WARN", "recording completions failed; retrying", "57014"}), 2u);
  EXPECT_EQ(logs.count({"backoff=25ms", "statement_bytes="}), 1u);
  EXPECT_EQ(logs.count({"backoff=50ms", "statement_bytes="}), 1u);
}

TEST_F(WriterTest, AnotherEffectNumberForARecordedKeyEndsTheWriter) {
  const auto vm = ids::InstanceId::new_uuid_v4();
  ScriptedProvider provider;
  provider.script.push_back(batch({value_completion(vm, 1, 10, 7)}));
  provider.script.push_back(
      batch({value_completion(vm, 2, 20, 1), value_completion(vm, 1, 11, 7)}));
  auto ended = writer::run(provider, backend(), codec, {});
  ASSERT_FALSE(ended.has_value());
  ASSERT_NE(std::get_if<writer::DivergentEffectNumber>(&ended.error().variant()), nullptr);
  EXPECT_EQ(ended.error().message(),
            "diverging effect numbers reported by the backend: diverging effect numbers for "
            "already-recorded completions: [CompletionKey { vm_id: " +
                vm.to_string() + ", promise_state_id: 1 }]");
  EXPECT_NE(stored(vm, 2), "none") << "the new key of the batch stays recorded";
}

TEST_F(WriterTest, AProviderFailureEndsTheWriter) {
  ScriptedProvider provider;
  provider.script.push_back(tl::unexpected(
      ScriptedProvider::WaitError{ScriptedProvider::WaitError::Failed{{"queue broken"}}}));
  auto ended = writer::run(provider, backend(), codec, {});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "waiting for action-call completions: queue broken");
  EXPECT_EQ(ended.error().debug(), "Completions(Failed(Scripted(queue broken)))");
}

// An id beyond the store's signed range is permanent: that record is dropped, the rest written.
TEST_F(WriterTest, ARecordThatCannotFitTheStoreIsDroppedAndTheRestIsWritten) {
  LogCapture logs;
  const auto vm = ids::InstanceId::new_uuid_v4();
  ScriptedProvider provider;
  provider.script.push_back(
      batch({value_completion(vm, 1, 10, 7), value_completion(vm, std::uint64_t{1} << 63, 11, 7),
             value_completion(vm, 3, std::uint64_t{1} << 63, 7), value_completion(vm, 4, 12, 7)}));
  ASSERT_TRUE(writer::run(provider, backend(), codec, {}).has_value());
  EXPECT_EQ(scalar("SELECT string_agg(promise_state_id::text, ',' ORDER BY promise_state_id) "
                   "FROM action_call_completions"),
            "1,4");
  EXPECT_EQ(logs.count({"dropping a completion whose numbers do not fit the store",
                        "promise_state_id: 9223372036854775808"}),
            1u);
  EXPECT_EQ(logs.count({"dropping a completion whose numbers do not fit the store",
                        "promise_state_id: 3"}),
            1u);
}

// A result nested beyond the codec's budget is stored as an "ActionResultInvalid" exception for
// that call only.
TEST_F(WriterTest, AResultThatCannotBeEncodedIsRecordedAsInvalidForThatCallOnly) {
  const auto vm = ids::InstanceId::new_uuid_v4();
  ReadyValue deep = ReadyValue::none();
  for (int i = 0; i < 1100; ++i) deep = ReadyValue::from_list(vm_value::List{deep});
  ScriptedProvider provider;
  provider.script.push_back(
      batch({Completion{writer::Metadata{vm, {10, 1}},
                        action_runtime_core::ActionCallOutcome<ReadyValue>{std::move(deep)}},
             value_completion(vm, 2, 11, 5)}));
  ASSERT_TRUE(writer::run(provider, backend(), codec, {}).has_value());
  auto row = backend().poll_completions(std::vector<CompletionKey>{{vm, 1}});
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->size(), 1u);
  auto decoded = codec.decode<ActionCallResult>((*row)[0].execution_result);
  ASSERT_TRUE(decoded.has_value());
  const auto* outcome = std::get_if<0>(&decoded->result);
  ASSERT_NE(outcome, nullptr);
  const auto* exception = std::get_if<1>(&outcome->outcome);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->type_id, "ActionResultInvalid");
  EXPECT_NE(stored(vm, 2), "none");
}

TEST_F(WriterTest, RetriesWhileTheDatabaseFailsAndRecordsOnceItAnswers) {
  LogCapture logs;
  const auto vm = ids::InstanceId::new_uuid_v4();
  exec("ALTER TABLE action_call_completions RENAME TO action_call_completions_away");
  ScriptedProvider provider;
  provider.script.push_back(batch({value_completion(vm, 1, 10, 7)}));
  tl::expected<void, writer::Error> ended;
  auto t = task_kit::Thread::spawn({"writer"},
                                   [&] { ended = writer::run(provider, backend(), codec, {}); });
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(logs.wait_for({"recording completions failed; retrying", "backoff=50ms"}));
  exec("ALTER TABLE action_call_completions_away RENAME TO action_call_completions");
  t->join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(stored(vm, 1), "none");
  EXPECT_EQ(logs.count({"recording completions failed; retrying", "backoff=25ms"}), 1u);
}

// While a batch is retried, what finishes meanwhile joins it: every result held is in each
// attempt, so the request rows of all of them are locked by it, and all are stored together.
TEST_F(WriterTest, ABatchBeingRetriedTakesInWhatFinishesMeanwhile) {
  LogCapture logs;
  const auto vm = ids::InstanceId::new_uuid_v4();
  exec("ALTER TABLE action_call_completions RENAME TO action_call_completions_away");
  auto [tx, rx] = task_kit::unbounded_queue<std::vector<Completion>>();
  QueuedProvider provider{std::move(rx)};
  std::mutex m;
  std::vector<std::size_t> handed;
  writer::Options options;
  options.on_recorded = [&](auto rows) {
    const std::lock_guard lock(m);
    handed.push_back(rows.size());
  };
  tl::expected<void, writer::Error> ended;
  auto t = task_kit::Thread::spawn(
      {"writer"}, [&] { ended = writer::run(provider, backend(), codec, options); });
  ASSERT_TRUE(t.has_value());
  struct Ends {
    task_kit::Sender<std::vector<Completion>>& tx;
    ~Ends() { tx = {}; }
  } ends{tx};
  ASSERT_TRUE(tx.send(batch({value_completion(vm, 1, 10, 7)})).has_value());
  ASSERT_TRUE(logs.wait_for("recording completions failed; retrying"));
  ASSERT_TRUE(tx.send(batch({value_completion(vm, 2, 11, 8)})).has_value());
  ASSERT_TRUE(tx.send(batch({value_completion(vm, 3, 12, 9)})).has_value());
  // Two more attempts: the second of them comes after the sends.
  ASSERT_TRUE(logs.wait_for("recording completions failed; retrying",
                            logs.count("recording completions failed; retrying") + 2));
  exec("ALTER TABLE action_call_completions_away RENAME TO action_call_completions");
  tx = {};
  t->join();
  ASSERT_TRUE(ended.has_value());
  for (std::uint64_t promise : {1, 2, 3}) EXPECT_NE(stored(vm, promise), "none") << promise;
  EXPECT_EQ(handed, (std::vector<std::size_t>{3})) << "recorded together";
}

// Under load a batch is taken no sooner than the pace after the one before, so it holds what
// finished meanwhile; the first batch goes at once.
TEST_F(WriterTest, TakesBatchesAtLeastThePaceApart) {
  const auto vm = ids::InstanceId::new_uuid_v4();
  ScriptedProvider provider;
  provider.script.push_back(batch({value_completion(vm, 1, 10, 7)}));
  provider.script.push_back(batch({value_completion(vm, 2, 11, 8)}));
  task_kit::ManualClock clock;
  std::atomic<int> recorded{0};
  writer::Options options;
  options.clock = &clock;
  options.on_recorded = [&](std::span<const backend_postgres::CompletionRecord>) { ++recorded; };
  tl::expected<void, writer::Error> ended;
  auto t = task_kit::Thread::spawn(
      {"writer"}, [&] { ended = writer::run(provider, backend(), codec, options); });
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(clock.wait_for_parked(1)) << "the second batch waits for the pace";
  EXPECT_EQ(recorded.load(), 1);
  EXPECT_EQ(provider.script.size(), 1u);
  EXPECT_EQ(stored(vm, 2), "none");
  clock.advance(writer::batch_pace);
  ASSERT_TRUE(clock.wait_for_parked(1)) << "after the second batch, the pace again";
  EXPECT_EQ(recorded.load(), 2);
  EXPECT_NE(stored(vm, 2), "none");
  clock.advance(writer::batch_pace);  // then the provider's end
  t->join();
  ASSERT_TRUE(ended.has_value());
}

// Once the grace after the stop is over, a batch still failing is left unrecorded after one
// last attempt, and what the provider still has is taken and tried all the same.
TEST_F(WriterTest, AfterTheGraceEveryBatchIsStillTriedOnce) {
  LogCapture logs;
  exec("ALTER TABLE action_call_completions RENAME TO action_call_completions_away");
  const auto first = ids::InstanceId::new_uuid_v4();
  const auto later = ids::InstanceId::new_uuid_v4();
  auto [tx, rx] = task_kit::unbounded_queue<std::vector<Completion>>();
  QueuedProvider provider{std::move(rx)};
  task_kit::CancellationToken stop;
  std::atomic<int> handed{0};
  writer::Options options;
  options.stop = stop;
  options.grace = std::chrono::milliseconds(200);
  options.on_recorded = [&](auto rows) { handed += static_cast<int>(rows.size()); };
  tl::expected<void, writer::Error> ended;
  auto t = task_kit::Thread::spawn(
      {"writer"}, [&] { ended = writer::run(provider, backend(), codec, options); });
  ASSERT_TRUE(t.has_value());
  struct Ends {
    task_kit::Sender<std::vector<Completion>>& tx;
    task_kit::CancellationToken stop;
    ~Ends() {
      tx = {};
      stop.cancel();
    }
  } ends{tx, stop};
  ASSERT_TRUE(tx.send(batch({value_completion(first, 1, 10, 7)})).has_value());
  ASSERT_TRUE(logs.wait_for("recording completions failed; retrying"));
  const auto stopped = std::chrono::steady_clock::now();
  stop.cancel();
  ASSERT_TRUE(logs.wait_for({"shutdown: leaving completions unrecorded", "completions=1"}));
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, options.grace);
  EXPECT_EQ(logs.count("recording completions failed error="), 1u) << "the last attempt";
  exec("ALTER TABLE action_call_completions_away RENAME TO action_call_completions");
  ASSERT_TRUE(tx.send(batch({value_completion(later, 1, 10, 8)})).has_value());
  tx = {};
  t->join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(stored(first, 1), "none");
  EXPECT_NE(stored(later, 1), "none") << "a batch after the grace is tried too";
  EXPECT_EQ(handed.load(), 1);
  EXPECT_EQ(logs.count("shutdown: leaving completions unrecorded"), 1u);
}

// What the writer holds is shared while it tries to store it (the node's renewal keeps those
// rows' locks), is forgotten once given up, and the writer's end ends it; a batch given up is
// said with its count and why.
TEST_F(WriterTest, WhatTheWriterHoldsIsSharedUntilItIsStoredOrGivenUp) {
  LogCapture logs;
  exec("ALTER TABLE action_call_completions RENAME TO action_call_completions_away");
  const auto vm = ids::InstanceId::new_uuid_v4();
  auto [tx, rx] = task_kit::unbounded_queue<std::vector<Completion>>();
  QueuedProvider provider{std::move(rx)};
  task_kit::CancellationToken stop;
  writer::Options options;
  options.stop = stop;
  options.grace = std::chrono::milliseconds(200);
  options.held_results = std::make_shared<writer::HeldResults>();
  const auto held = options.held_results;
  tl::expected<void, writer::Error> ended;
  auto t = task_kit::Thread::spawn(
      {"writer"}, [&] { ended = writer::run(provider, backend(), codec, options); });
  ASSERT_TRUE(t.has_value());
  struct Ends {
    task_kit::Sender<std::vector<Completion>>& tx;
    task_kit::CancellationToken stop;
    ~Ends() {
      tx = {};
      stop.cancel();
    }
  } ends{tx, stop};
  ASSERT_TRUE(
      tx.send(batch({value_completion(vm, 1, 10, 7), value_completion(vm, 2, 11, 8)})).has_value());
  ASSERT_TRUE(logs.wait_for("recording completions failed; retrying"));
  EXPECT_TRUE(held->holds({vm, 1}));
  EXPECT_TRUE(held->holds({vm, 2}));
  EXPECT_FALSE(held->holds({vm, 3}));
  EXPECT_EQ(held->size(), 2u);
  stop.cancel();
  ASSERT_TRUE(logs.wait_for({"shutdown: leaving completions unrecorded", "completions=2",
                             "reason=the shutdown's grace and wind-down ended before the store "
                             "took them: "}));
  // Forgotten once the attempt that said so has returned what it gave up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (held->size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(held->size(), 0u);
  EXPECT_FALSE(held->ended().is_cancelled()) << "the writer goes on with what comes";
  exec("ALTER TABLE action_call_completions_away RENAME TO action_call_completions");
  ASSERT_TRUE(tx.send(batch({value_completion(vm, 3, 12, 9)})).has_value());
  tx = {};
  t->join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(held->size(), 0u);
  EXPECT_TRUE(held->ended().is_cancelled());
}

// The promise ids of the records the writer handed out as stored, in order, for the test thread
// to wait on.
class Handed {
 public:
  void add(std::span<const backend_postgres::CompletionRecord> rows) {
    std::lock_guard lock(m_);
    for (const auto& r : rows) promises_.push_back(r.key.promise_state_id);
    cv_.notify_all();
  }
  // True once `promise` was handed out; false after a generous bound.
  bool wait_for(std::uint64_t promise) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(promises_.begin(), promises_.end(), promise) != promises_.end();
    });
  }
  std::vector<std::uint64_t> all() {
    std::lock_guard lock(m_);
    return promises_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> promises_;
};

// Another transaction holding one request row locked (an operator's open transaction, a
// statement of another node) holds up the recording of that call's completion only. The writer
// runs over a pool with a lock timeout, as the node's.
class HeldRequestTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    if (HasFatalFailure()) return;
    auto bounded = postgres_pool::Pool::connect(
        secret_string::SecretString::from_str(db_url()),
        postgres_pool::PoolOptions{.max_connections = 2,
                                   .lock_timeout = std::chrono::milliseconds(500),
                                   .statement_timeout = std::chrono::seconds(2),
                                   .cancel_timeout = std::chrono::milliseconds(500)});
    ASSERT_TRUE(bounded.has_value()) << bounded.error().message();
    bounded_.emplace(std::move(*bounded));
    auto locker = postgres_pool::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                               postgres_pool::PoolOptions{.max_connections = 1});
    ASSERT_TRUE(locker.has_value()) << locker.error().message();
    locker_pool_.emplace(std::move(*locker));
  }
  void TearDown() override {
    release();
    locker_pool_.reset();
    bounded_.reset();
    WriterTest::TearDown();
  }

  // Request rows for the calls of `vm` numbered by `promises`.
  void requests(const ids::InstanceId& vm, std::initializer_list<std::uint64_t> promises) {
    for (std::uint64_t p : promises) {
      exec(fmt::format(
          "INSERT INTO action_call_requests (vm_id, promise_state_id, effect_number, request) "
          "VALUES ('{}'::uuid, {}, {}, '\\x00')",
          vm.to_string(), p, p));
    }
  }
  std::string requests_left() {
    return scalar(
        "SELECT coalesce(string_agg(promise_state_id::text, ',' ORDER BY promise_state_id), '') "
        "FROM action_call_requests");
  }
  // Holds the request row (vm, promise) locked in an open transaction until `release`.
  void hold(const ids::InstanceId& vm, std::uint64_t promise) {
    auto conn = locker_pool_->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    locker_.emplace(std::move(*conn));
    ASSERT_TRUE(locker_
                    ->execute_script(fmt::format("BEGIN; SELECT 1 FROM action_call_requests "
                                                 "WHERE vm_id = '{}'::uuid AND promise_state_id "
                                                 "= {} FOR UPDATE",
                                                 vm.to_string(), promise)
                                         .c_str())
                    .has_value());
  }
  // Holds `sql`'s locks (a LOCK TABLE) in an open transaction until `release`.
  void hold_table(const char* sql) {
    auto conn = locker_pool_->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    locker_.emplace(std::move(*conn));
    ASSERT_TRUE(locker_->execute_script((std::string("BEGIN; ") + sql).c_str()).has_value());
  }
  void release() {
    if (!locker_) return;
    (void)locker_->execute_script("ROLLBACK");
    locker_.reset();
  }
  backend_postgres::PostgresBackend bounded() {
    return backend_postgres::PostgresBackend(*bounded_);
  }

 private:
  std::optional<postgres_pool::Pool> bounded_;
  std::optional<postgres_pool::Pool> locker_pool_;
  std::optional<postgres_pool::Connection> locker_;
};

TEST_F(HeldRequestTest, LaterBatchesGoOnAndTheHeldOneIsRecordedOnceFree) {
  LogCapture logs;
  const auto vm = ids::InstanceId::new_uuid_v4();
  requests(vm, {1, 2, 3});
  hold(vm, 2);
  auto [tx, rx] = task_kit::unbounded_queue<std::vector<Completion>>();
  QueuedProvider provider{std::move(rx)};
  Handed handed;
  task_kit::CancellationToken stop;
  writer::Options options;
  options.stop = stop;
  options.grace = std::chrono::milliseconds(200);
  options.on_recorded = [&](auto rows) { handed.add(rows); };
  const auto store = bounded();
  tl::expected<void, writer::Error> ended;
  auto t = task_kit::Thread::spawn({"writer"},
                                   [&] { ended = writer::run(provider, store, codec, options); });
  ASSERT_TRUE(t.has_value());
  // Whatever fails below, the writer ends: its stream closes and the stop bounds its retries.
  struct Ends {
    task_kit::Sender<std::vector<Completion>>& tx;
    task_kit::CancellationToken stop;
    ~Ends() {
      tx = {};
      stop.cancel();
    }
  } ends{tx, stop};

  ASSERT_TRUE(tx.send(batch({value_completion(vm, 1, 1, 10), value_completion(vm, 2, 2, 20),
                             value_completion(vm, 3, 3, 30)}))
                  .has_value());
  ASSERT_TRUE(handed.wait_for(3)) << "the others of the batch are recorded at once";
  EXPECT_EQ(handed.all(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(requests_left(), "2");

  ASSERT_TRUE(tx.send(batch({value_completion(vm, 4, 4, 40)})).has_value());
  ASSERT_TRUE(handed.wait_for(4)) << "a later batch is not held up";
  EXPECT_EQ(handed.all(), (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_EQ(stored(vm, 2), "none");
  EXPECT_EQ(requests_left(), "2");

  // No completion comes any more: the writer tries the held one again on its own.
  release();
  ASSERT_TRUE(handed.wait_for(2)) << "recorded once its row is free";
  EXPECT_EQ(handed.all(), (std::vector<std::uint64_t>{1, 3, 4, 2}));
  backend_postgres::Bytes twenty;
  (void)codec.encode(twenty, ActionCallResult{action_runtime_core::ActionCallOutcome<ReadyValue>{
                                 ReadyValue::from_int(20)}});
  EXPECT_EQ(stored(vm, 2), hex(twenty));
  EXPECT_EQ(requests_left(), "");
  EXPECT_EQ(logs.count({"completion whose request row another transaction holds; recording it "
                        "later",
                        "promise_state_id: 2"}),
            1u)
      << "logged when set aside, not at each try";

  tx = {};
  t->join();
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
}

// At a stop a completion whose row is still held is tried again for the grace after the stop,
// then left unrecorded: its request stays for its next owner. The grace runs from the stop,
// whether the pool's stream ends with it or goes on with the calls still running.
TEST_F(HeldRequestTest, AtAStopAHeldOneIsLeftUnrecordedAfterTheGrace) {
  struct Case {
    const char* name;
    bool stream_ends_at_stop;
  };
  const Case cases[] = {{"the stream ends at the stop", true},
                        {"the stream goes on after the stop", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    exec("DELETE FROM action_call_requests");
    const auto vm = ids::InstanceId::new_uuid_v4();
    requests(vm, {1, 2});
    hold(vm, 2);
    auto [tx, rx] = task_kit::unbounded_queue<std::vector<Completion>>();
    QueuedProvider provider{std::move(rx)};
    Handed handed;
    task_kit::CancellationToken stop;
    writer::Options options;
    options.stop = stop;
    options.grace = std::chrono::milliseconds(300);
    options.on_recorded = [&](auto rows) { handed.add(rows); };
    const auto store = bounded();
    tl::expected<void, writer::Error> ended;
    auto t = task_kit::Thread::spawn({"writer"},
                                     [&] { ended = writer::run(provider, store, codec, options); });
    ASSERT_TRUE(t.has_value());
    struct Ends {
      task_kit::Sender<std::vector<Completion>>& tx;
      task_kit::CancellationToken stop;
      ~Ends() {
        tx = {};
        stop.cancel();
      }
    } ends{tx, stop};

    ASSERT_TRUE(tx.send(batch({value_completion(vm, 1, 1, 10), value_completion(vm, 2, 2, 20)}))
                    .has_value());
    ASSERT_TRUE(handed.wait_for(1));
    const auto stopped = std::chrono::steady_clock::now();
    stop.cancel();
    if (c.stream_ends_at_stop) {
      tx = {};
    } else {
      ASSERT_TRUE(logs.wait_for("shutdown: leaving completions unrecorded"));
      EXPECT_GE(std::chrono::steady_clock::now() - stopped, options.grace)
          << "tried again until the grace ends";
      // What finishes later is still recorded.
      ASSERT_TRUE(tx.send(batch({value_completion(vm, 3, 3, 30)})).has_value());
      ASSERT_TRUE(handed.wait_for(3));
      tx = {};
    }
    t->join();
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, options.grace)
        << "tried again until the grace ends";
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    EXPECT_EQ(logs.count({"shutdown: leaving completions unrecorded", "completions=1"}), 1u);
    const std::vector<std::uint64_t> recorded =
        c.stream_ends_at_stop ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{1, 3};
    EXPECT_EQ(handed.all(), recorded);
    EXPECT_EQ(stored(vm, 2), "none");
    EXPECT_EQ(requests_left(), "2");
    release();
  }
}

// At a stop, a batch whose request table another transaction holds locked (an operator's LOCK
// TABLE) waits for the lock past the pool's lock timeout and past the grace, until the wind-down
// after it ends: released within it, the batch is stored, together with a completion that
// finished while it waited; held past it, the batch is left unrecorded at its end. So too with a
// grace of 1 ms (the attempt under way at the stop is given up at once, and the rows it had
// locked are set aside and tried again) and with the longest grace.
TEST_F(HeldRequestTest, AtAStopABatchWaitsForATableLockUntilTheWindDownEnds) {
  using std::chrono::milliseconds;
  // Longer than the pool's lock timeout: the attempt under way at the stop has ended by itself.
  const milliseconds grace(700);
  const milliseconds wind_down(2000);
  struct Case {
    const char* name;
    task_kit::Duration grace;
    milliseconds released_after;  // from the stop
    bool stored;
  };
  const Case cases[] = {
      {"released within the wind-down", grace, grace + milliseconds(1200), true},
      {"held past the wind-down", grace, grace + wind_down + milliseconds(700), false},
      {"a grace of 1 ms", milliseconds(1), milliseconds(1200), true},
      {"the longest grace", task_kit::Duration::max(), grace + milliseconds(1200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    exec("DELETE FROM action_call_requests");
    exec("DELETE FROM action_call_completions");
    const auto vm = ids::InstanceId::new_uuid_v4();
    requests(vm, {1, 2});
    hold_table("LOCK TABLE action_call_requests IN SHARE MODE");
    auto [tx, rx] = task_kit::unbounded_queue<std::vector<Completion>>();
    QueuedProvider provider{std::move(rx)};
    Handed handed;
    task_kit::CancellationToken stop;
    writer::Options options;
    options.stop = stop;
    options.grace = c.grace;
    options.wind_down = wind_down;
    options.on_recorded = [&](auto rows) { handed.add(rows); };
    const auto store = bounded();
    tl::expected<void, writer::Error> ended;
    auto t = task_kit::Thread::spawn({"writer"},
                                     [&] { ended = writer::run(provider, store, codec, options); });
    ASSERT_TRUE(t.has_value());
    struct Ends {
      task_kit::Sender<std::vector<Completion>>& tx;
      task_kit::CancellationToken stop;
      ~Ends() {
        tx = {};
        stop.cancel();
      }
    } ends{tx, stop};

    ASSERT_TRUE(tx.send(batch({value_completion(vm, 1, 1, 10)})).has_value());
    ASSERT_TRUE(logs.wait_for("recording completions failed; retrying")) << "the lock timeout";
    const auto stopped = std::chrono::steady_clock::now();
    stop.cancel();
    std::this_thread::sleep_for(milliseconds(100));
    // Finishes while the batch waits at the stop.
    ASSERT_TRUE(tx.send(batch({value_completion(vm, 2, 2, 20)})).has_value());
    if (!c.stored) {
      ASSERT_TRUE(logs.wait_for({"shutdown: leaving completions unrecorded", "completions=2"}));
      EXPECT_GE(std::chrono::steady_clock::now() - stopped, grace + wind_down)
          << "waited until the wind-down ended";
    }
    std::this_thread::sleep_until(stopped + c.released_after);
    release();
    tx = {};
    t->join();
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    if (c.stored) {
      auto all = handed.all();
      std::sort(all.begin(), all.end());
      EXPECT_EQ(all, (std::vector<std::uint64_t>{1, 2}));
      EXPECT_NE(stored(vm, 1), "none");
      EXPECT_NE(stored(vm, 2), "none");
      EXPECT_EQ(requests_left(), "");
      EXPECT_EQ(logs.count("shutdown: leaving completions unrecorded"), 0u);
    } else {
      EXPECT_EQ(handed.all(), std::vector<std::uint64_t>{});
      EXPECT_EQ(logs.count({"shutdown: leaving completions unrecorded", "completions=2"}), 1u);
      EXPECT_EQ(requests_left(), "1,2");
    }
  }
}

}  // namespace
}  // namespace trelvon::action_completions_reconciler
