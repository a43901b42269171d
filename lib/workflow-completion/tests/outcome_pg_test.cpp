/*
 * Exercises the recording of workflow outcomes against a real Postgres database and checks that
 * the first outcome stored for an instance stays. Submissions go either straight through the
 * batching strategy and its flush, or through a running batcher, in part with the effect handler
 * on top. The tests then read the table with their own query and compare replies and rows as text.
 * The batcher runs on a thread owned by the fixture, which has to stop before the base class tears
 * down.
 */
#include <trelvon/backend_pg_test_support/backend_pg_test.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/workflow_completion/effect_handler.hpp>
#include <trelvon/workflow_completion/outcome_batcher.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace trelvon::workflow_completion {
namespace {

// "ok" or the error's debug rendering.
std::string show(const OutcomeReply& r) {
  return r ? "ok" : debug(r.error());
}

using namespace std::chrono_literals;
using vm_value::ReadyValue;

// Byte 0 is fixed at 1, so the id is not the nil UUID even for n = 0; the last byte tells the ids
// apart.
InstanceId vm(std::uint8_t n) {
  ids::Uuid::Bytes b{};
  b[0] = 1;
  b[15] = n;
  return InstanceId::from_bytes(b).value();
}
Outcome value(std::uint8_t b) {
  return Outcome{Outcome::Kind::value, {b}};
}

class OutcomePgTest : public backend_pg_test_support::BackendPgTest {
 protected:
  void TearDown() override {
    // The batcher thread uses the backend, so it ends before the base class tears down.
    stop();
    BackendPgTest::TearDown();
  }

  // Starts a batcher that closes a batch at `max` items or after a long delay.
  OutcomeBatcherHandle start(std::size_t max) {
    // With max 1 each submission closes its own batch at once; a larger max would leave a lone
    // submission waiting for the 10 s delay.
    auto b = outcome_batcher(*backend_, batcher::Settings{max, 10s}, shutdown_);
    task_ = std::thread(std::move(b.run));
    return std::move(b.handle);
  }
  void stop() {
    shutdown_.cancel();
    // After a first stop the thread is no longer joinable, so a test may stop the batcher itself
    // and TearDown may do so again.
    if (task_.joinable()) task_.join();
  }
  std::vector<std::string> stored(const InstanceId& id) {
    auto conn = backend_->pool().acquire();
    // Concatenating with a SQL null gives null, so each column is coalesced first. The vector's
    // length shows how many rows the instance has.
    auto rows = conn->query(fmt::format("SELECT coalesce(encode(result, 'hex'), 'null') || '/' || "
                                        "coalesce(encode(error, 'hex'), 'null') AS v FROM "
                                        "vm_execution_results WHERE vm_id = '{}'",
                                        id.to_string())
                                .c_str());
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    auto col = rows->column("v", postgres_pool::oid::text).value();
    for (std::size_t i = 0; i < rows->size(); ++i) out.push_back(rows->text(i, col).value());
    return out;
  }

  task_kit::CancellationToken shutdown_;
  std::thread task_;
};

TEST_F(OutcomePgTest, DuplicatesInOneBatchFirstWriteWins) {
  struct Case {
    const char* name;
    Outcome second;
    OutcomeReply second_reply;
  };
  // An empty {} reply is a default-constructed expected, which means success and shows as "ok".
  const Case cases[] = {
      {"identical: one row, both succeed", value(0x07), {}},
      {"different: the first is written, the second conflicts",
       Outcome{Outcome::Kind::exception, {0x07}}, tl::unexpected(RecordError::Conflict)},
  };
  std::uint8_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case keeps the row stored by one case from deciding the next.
    const InstanceId id = vm(n++);
    // One batch of two submissions, in this order, through the batcher's strategy and flush.
    std::vector<batcher::Submission<OutcomeItem, OutcomeReply>> batch;
    std::vector<task_kit::OneshotReceiver<OutcomeReply>> replies;
    for (Outcome o : {value(0x07), c.second}) {
      auto [tx, rx] = task_kit::oneshot<OutcomeReply>();
      batch.push_back({OutcomeItem{id, std::move(o)}, std::move(tx)});
      replies.push_back(std::move(rx));
    }
    OutcomeStrategy strategy{InstanceKey{}, FirstWriteWins{}};
    auto [inputs, pending] = strategy.prepare(std::move(batch));
    // Both submissions share the instance, so they collapse into one input while both replies stay
    // pending.
    ASSERT_EQ(inputs.size(), 1u);
    auto outputs = flush_outcomes(*backend_, std::move(inputs), task_kit::system_clock());
    strategy.deliver(std::move(pending), std::move(outputs));
    EXPECT_EQ(show(replies[0].recv().value()), "ok");
    EXPECT_EQ(show(replies[1].recv().value()), show(c.second_reply));
    EXPECT_EQ(stored(id), (std::vector<std::string>{"07/null"}));
  }
}

TEST_F(OutcomePgTest, StoredOutcomeIsNeverOverwritten) {
  auto handle = start(1);
  const InstanceId id = vm(9);
  EXPECT_EQ(show(handle.submit({id, value(0x01)}).value()), "ok");
  EXPECT_EQ(show(handle.submit({id, value(0x01)}).value()), "ok") << "identical replay";
  EXPECT_EQ(show(handle.submit({id, value(0x02)}).value()), "Conflict");
  EXPECT_EQ(stored(id), (std::vector<std::string>{"01/null"}));
}

TEST_F(OutcomePgTest, CompletionHandlerRecordsTheOutcomeOnce) {
  auto handle = start(1);
  const InstanceId id = vm(3);
  EffectHandler completion(id, handle);
  const vm_interpreter_coreset::Effect done{
      vm_interpreter_coreset::Complete{ReadyValue::from_int(5)}};
  EXPECT_TRUE(completion.handle_effect(done).has_value());
  EXPECT_TRUE(completion.handle_effect(done).has_value()) << "a revival replays the effect";
  EXPECT_EQ(stored(id), (std::vector<std::string>{"81a3496e7405/null"}));

  // A different outcome for an instance whose outcome is stored: the stored one stands, the
  // conflict is logged naming the instance, and the run ends normally.
  std::vector<std::string> errors;
  log::set_sink_for_testing([&](std::string_view line) {
    if (line.find(" ERROR ") != std::string_view::npos) errors.emplace_back(line);
  });
  const vm_interpreter_coreset::Effect raised{vm_interpreter_coreset::UnhandledException{
      vm_runtime_core::ReadyException{"KeyError", ReadyValue::none()}}};
  EXPECT_TRUE(completion.handle_effect(raised).has_value());
  // The sink refers to the local vector, so it is removed before the vector goes away.
  log::set_sink_for_testing(nullptr);
  EXPECT_EQ(stored(id), (std::vector<std::string>{"81a3496e7405/null"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("trelvon_workflow_completion: a different outcome is already recorded "
                           "for the instance; the stored outcome stands vm_id=" +
                           id.debug()),
            std::string::npos)
      << errors[0];

  // On an instance without an outcome the same exception is recorded, in the error column instead
  // of the result column.
  EffectHandler other(vm(4), handle);
  EXPECT_TRUE(other.handle_effect(raised).has_value());
  EXPECT_EQ(stored(vm(4)), (std::vector<std::string>{"null/92a84b65794572726f72a44e6f6e65"}));

  // With the batcher stopped the outcome cannot be submitted, and the handler returns an error,
  // unlike for the conflict above.
  stop();
  auto closed = completion.handle_effect(done);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().debug(), "Record(Closed)");
}

}  // namespace
}  // namespace trelvon::workflow_completion
