#include <trelvon/workflow_completion/effect_handler.hpp>
#include <trelvon/workflow_completion/outcome_batcher.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <new>
#include <thread>

namespace trelvon::workflow_completion {
namespace {

// "ok" or the error's debug rendering.
std::string show(const OutcomeReply& r) {
  return r ? "ok" : debug(r.error());
}

using namespace std::chrono_literals;
namespace tk = task_kit;

InstanceId vm(std::uint8_t n) {
  ids::Uuid::Bytes b{};
  b[0] = 1;
  b[15] = n;
  return InstanceId::from_bytes(b).value();
}

// Answers each record_outcomes call with the next scripted result.
struct ScriptedBackend {
  using Result = tl::expected<backend_postgres::RecordedOutcomes, backend_postgres::Error>;
  std::shared_ptr<std::deque<Result>> script = std::make_shared<std::deque<Result>>();
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  Result record_outcomes(std::span<const OutcomeItem>,
                         std::optional<backend_postgres::NodeId>) const {
    ++*calls;
    Result r = std::move(script->front());
    if (script->size() > 1) script->pop_front();
    return r;
  }
};

backend_postgres::Error transient() {
  return backend_postgres::Error(backend_postgres::OutOfRange{"x"});
}

std::vector<OutcomeItem> items(int n) {
  std::vector<OutcomeItem> out;
  for (int i = 0; i < n; ++i) out.push_back({vm(i + 1), Outcome{Outcome::Kind::value, {0x01}}});
  return out;
}

TEST(OutcomeFlush, RetriesTransientFailuresWithCappedBackoff) {
  struct Case {
    const char* name;
    int failures;  // transient failures before a success (10 or more: never succeeds)
    std::vector<std::chrono::milliseconds> waits;
    bool failed;
  };
  const Case cases[] = {
      {"one failure, then success", 1, {25ms}, false},
      {"every attempt fails",
       100,
       {25ms, 50ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tk::ManualClock clock;
    ScriptedBackend backend;
    for (int i = 0; i < std::min(c.failures, 10); ++i)
      backend.script->push_back(tl::unexpected(transient()));
    backend.script->push_back(backend_postgres::RecordedOutcomes{});
    std::vector<OutcomeReply> replies;
    std::thread flush([&] { replies = flush_outcomes(backend, items(2), clock); });
    for (auto wait : c.waits) {
      ASSERT_TRUE(clock.wait_for_parked(1));
      clock.advance(wait - 1ms);
      ASSERT_TRUE(clock.wait_for_parked(1)) << "woke before its back-off";
      clock.advance(1ms);
    }
    flush.join();
    EXPECT_EQ(*backend.calls, static_cast<int>(c.waits.size()) + 1);
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& r : replies) {
      EXPECT_EQ(show(r), c.failed ? "Failed" : "ok");
    }
  }
}

// A server that gives each statement the time for `capacity` bytes of outcomes: a statement of
// more is cancelled at its limit. Records the rows of every statement.
struct SlowBackend {
  using Result = tl::expected<backend_postgres::RecordedOutcomes, backend_postgres::Error>;
  std::size_t capacity;
  std::shared_ptr<std::vector<std::size_t>> statements =
      std::make_shared<std::vector<std::size_t>>();
  Result record_outcomes(std::span<const OutcomeItem> items,
                         std::optional<backend_postgres::NodeId>) const {
    statements->push_back(items.size());
    std::size_t bytes = 0;
    for (const auto& item : items) bytes += item.outcome.bytes.size();
    if (bytes <= capacity) return backend_postgres::RecordedOutcomes{};
    return tl::unexpected(backend_postgres::Error(
        backend_postgres::DatabaseFailure{postgres_pool::Error::cancelled_at_statement_limit(
            postgres_pool::Error::server("57014", "canceling statement due to user request"))}));
  }
};

// A statement cancelled at its limit is not sent again whole: the next carries half its bytes,
// down to one outcome, after a pause; what is stored is answered; one outcome that outlives the
// limit alone uses up its attempts and fails alone. The bound is the batcher's, kept across
// batches: the next batch starts from it.
TEST(OutcomeFlush, AStatementOverItsLimitIsTriedSmaller) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> statements;  // rows per statement
    std::vector<std::string> replies;
    std::size_t bound_after;
  };
  const Case cases[] = {
      {"cut to what the server takes",
       60,
       {40, 40, 40, 40},
       {2, 1, 1, 1, 1},
       {"ok", "ok", "ok", "ok"},
       40},
      {"halved twice, down to one",
       30,
       {25, 25, 25, 25},
       {4, 2, 1, 1, 1, 1},
       {"ok", "ok", "ok", "ok"},
       25},
      {"within the server's time: cut by the bound only",
       1000,
       {40, 40, 40},
       {2, 1},
       {"ok", "ok", "ok"},
       100},
      // Stored alone: 40, then 50; the 200 alone ten times (its attempts).
      {"one alone over the limit",
       60,
       {40, 50, 200},
       {2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {"ok", "ok", "Failed"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tk::ManualClock clock;
    SlowBackend backend{c.capacity};
    batcher::StatementBound bound(100);
    std::vector<OutcomeItem> batch;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      batch.push_back({vm(static_cast<std::uint8_t>(i + 1)),
                       Outcome{Outcome::Kind::value, std::vector<std::uint8_t>(c.sizes[i], 1)}});
    }
    std::atomic<bool> done{false};
    std::vector<OutcomeReply> replies;
    std::thread flush([&] {
      replies = flush_outcomes(backend, std::move(batch), clock, {}, &bound);
      done = true;
    });
    while (!done) {
      if (clock.wait_for_parked(1, 20ms)) clock.advance(1s);
    }
    flush.join();
    EXPECT_EQ(*backend.statements, c.statements);
    std::vector<std::string> shown;
    for (const auto& r : replies) shown.push_back(show(r));
    EXPECT_EQ(shown, c.replies);
    EXPECT_EQ(bound.bytes(), c.bound_after);
  }
}

TEST(OutcomeFlush, DifferingStoredOutcomesAreConflicts) {
  ScriptedBackend backend;
  backend.script->push_back(backend_postgres::RecordedOutcomes{{vm(2)}, {}});
  auto replies = flush_outcomes(backend, items(3), tk::system_clock());
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(show(replies[0]), "ok");
  EXPECT_EQ(show(replies[1]), "Conflict");
  EXPECT_EQ(show(replies[2]), "ok");
}

TEST(FirstWriteWins, DuplicateReplies) {
  struct Case {
    OutcomeReply primary;
    DuplicateKind kind;
    OutcomeReply want;
  };
  const Case cases[] = {
      {{}, DuplicateKind::Identical, {}},
      {{}, DuplicateKind::Different, tl::unexpected(RecordError::Conflict)},
      {tl::unexpected(RecordError::Failed), DuplicateKind::Identical,
       tl::unexpected(RecordError::Failed)},
      {tl::unexpected(RecordError::Failed), DuplicateKind::Different,
       tl::unexpected(RecordError::Failed)},
      {tl::unexpected(RecordError::Conflict), DuplicateKind::Identical,
       tl::unexpected(RecordError::Conflict)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(show(FirstWriteWins{}.duplicate_reply(c.kind, c.primary)), show(c.want));
  }
}

// Throws std::bad_alloc for a statement whose outcomes are over `cap` bytes together; records
// the others and keeps what it was given.
struct MemoryCappedBackend {
  std::size_t cap = 0;
  std::shared_ptr<std::vector<std::vector<InstanceId>>> statements =
      std::make_shared<std::vector<std::vector<InstanceId>>>();
  tl::expected<backend_postgres::RecordedOutcomes, backend_postgres::Error> record_outcomes(
      std::span<const OutcomeItem> items, std::optional<backend_postgres::NodeId>) const {
    std::size_t bytes = 0;
    for (const auto& item : items) bytes += item.outcome.bytes.size();
    if (bytes > cap) throw std::bad_alloc();
    std::vector<InstanceId> ids;
    for (const auto& item : items) ids.push_back(item.vm_id);
    statements->push_back(std::move(ids));
    return backend_postgres::RecordedOutcomes{};
  }
};

// Memory that runs out for a batch's statement ends neither the batcher nor the other outcomes
// of the batch: each is recorded alone, the one that cannot be is answered OutOfMemory, and the
// workflow completion handler ends its run with std::bad_alloc (the driver's step failure).
TEST(OutcomeBatcher, MemoryRunningOutFailsOnlyTheOutcomeThatCannotBeRecordedAlone) {
  MemoryCappedBackend backend{.cap = 100};
  tk::CancellationToken stop;
  auto b = outcome_batcher(backend, batcher::Settings{.max = 16, .delay = 5ms}, stop);
  std::thread run([&] { b.run(); });
  std::vector<OutcomeItem> batch;
  // Any two of them are over the cap together, however the intake cuts the batches.
  for (std::size_t bytes : {60, 120, 60, 60}) {
    batch.push_back({vm(static_cast<std::uint8_t>(batch.size() + 1)),
                     Outcome{Outcome::Kind::value, std::vector<std::uint8_t>(bytes, 0x01)}});
  }
  auto replies = b.handle.submit_all(std::move(batch));
  ASSERT_EQ(replies.size(), 4u);
  std::vector<std::string> shown;
  for (const auto& r : replies) shown.push_back(r ? show(*r) : "BatcherClosed");
  EXPECT_EQ(shown, (std::vector<std::string>{"ok", "OutOfMemory", "ok", "ok"}));
  // Each recorded once, alone, in order; the one over the cap never.
  EXPECT_EQ(*backend.statements, (std::vector<std::vector<InstanceId>>{{vm(1)}, {vm(3)}, {vm(4)}}));

  // The batcher goes on; a run whose outcome cannot be recorded alone ends with bad_alloc.
  EffectHandler fits(vm(9), b.handle);
  EXPECT_TRUE(fits.handle_effect(vm_interpreter_coreset::Complete{
                                     vm_value::ReadyValue::from_string(std::string(10, 'x'))})
                  .has_value());
  EffectHandler too_large(vm(10), b.handle);
  EXPECT_THROW((void)too_large.handle_effect(vm_interpreter_coreset::Complete{
                   vm_value::ReadyValue::from_string(std::string(200, 'x'))}),
               std::bad_alloc);
  stop.cancel();
  run.join();
}

}  // namespace
}  // namespace trelvon::workflow_completion
