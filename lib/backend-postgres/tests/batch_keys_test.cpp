/*
 * Checks how the backend's recording calls treat keys that collide, inside one batch or between
 * batches written at the same time. The first test runs a table of small batches, turns each
 * answer into one string, and compares that string and then the stored rows with what the case
 * expects. The second has four threads per case write shuffled batches over one shared set of
 * instances and requires that no call returns an error. Cases inside a test run against the same
 * tables with no cleanup between them, so the first test takes unused instance ids for each case.
 */
#include "fixture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

namespace trelvon::backend_postgres::testing {
namespace {

using namespace std::chrono_literals;

class BatchKeysTest : public BackendTest {
 protected:
  const NodeId owner = id<NodeId>(100);
};

// What a recording call answered: its error message, or the keys it reported.
template <typename T>
std::string answer(const tl::expected<T, Error>& r) {
  if (!r) return "error: " + r.error().message();
  // The branch is chosen at compile time because a void result has no value to dereference in the
  // last one.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, RecordedRequests>) {
    // Only the replayed keys enter the string; refused ones would not show in it.
    return "ok: " + debug_keys(r->replayed);
  } else {
    return "ok: " + debug_keys(*r);
  }
}

// A batch naming one key twice: the first item in batch order is the one stored, and a later
// item that differs from it is reported like a difference from an already stored row.
TEST_F(BatchKeysTest, AKeyRepeatedInOneBatchKeepsItsFirstItemAndReportsADifference) {
  struct Case {
    const char* name;
    // Records a batch holding the key (a, 1) twice and the key (b, 1) once.
    std::function<std::string(InstanceId a, InstanceId b)> record;
    // The message or keys expected, with "{a}" standing for a's id.
    std::string expected;
    // One row per stored key, as the table holds it after the call.
    std::string stored_query;
    std::vector<std::string> stored;
  };
  // Each row becomes one string: promise 1, effect 10 and payload 0x01 read "1 10 01". The {} is
  // filled with an instance id when the case runs.
  const std::string request_rows =
      "SELECT promise_state_id || ' ' || effect_number || ' ' || encode(request, 'hex') FROM "
      "action_call_requests WHERE vm_id = {} ORDER BY promise_state_id";
  const std::string completion_rows =
      "SELECT promise_state_id || ' ' || effect_number || ' ' || encode(execution_result, 'hex') "
      "FROM action_call_completions WHERE vm_id = {} ORDER BY promise_state_id";
  // The wake instant depends on when the test runs, so it is reduced to a boolean. Two hours lies
  // between the first item's 1h and the later item's 10h, so "true" means the first wake was kept.
  const std::string sleep_rows =
      "SELECT promise_state_id || ' ' || effect_number || ' ' || (wake_at < NOW() + interval "
      "'2 hours') FROM sleep_requests WHERE vm_id = {} ORDER BY promise_state_id";
  const auto requests = [this](Bytes later_request, std::uint64_t later_effect) {
    // Captures by copy, since the returned function runs after the outer lambda's parameters are
    // gone.
    return [=, this](InstanceId a, InstanceId b) {
      std::vector<ActionCallRequestItem> batch{
          {{a, 1}, 10, {0x01}}, {{b, 1}, 20, {0x02}}, {{a, 1}, later_effect, later_request}};
      return answer(backend().record_action_call_requests(batch, owner, in(15s)));
    };
  };
  const auto completions = [this](Bytes later_result, std::uint64_t later_effect) {
    return [=, this](InstanceId a, InstanceId b) {
      std::vector<CompletionRecord> batch{
          {{a, 1}, 10, {0x01}}, {{b, 1}, 20, {0x02}}, {{a, 1}, later_effect, later_result}};
      // Keeps an error as it is and narrows a success to the differing keys; held keys are dropped
      // from the answer.
      return answer(backend().record_completions(batch).map(
          [](const RecordedCompletions& r) { return r.differing; }));
    };
  };
  const auto sleeps = [this](std::chrono::milliseconds later_wake, std::uint64_t later_effect) {
    return [=, this](InstanceId a, InstanceId b) {
      std::vector<SleepItem> batch{
          {{a, 1}, 10, in(1h)}, {{b, 1}, 20, in(1h)}, {{a, 1}, later_effect, in(later_wake)}};
      return answer(backend().record_sleeps(batch));
    };
  };
  // An error does not mean that nothing was written: the diverging cases still expect the first
  // item of a and the row of b to be stored.
  const Case cases[] = {
      {"request with another payload",
       requests({0x09}, 10),
       "error: diverging payloads for already-recorded action call requests: "
       "[ActionCallRequestKey { vm_id: {a}, promise_state_id: 1 }]",
       request_rows,
       {"1 10 01"}},
      {"request with another effect number",
       requests({0x01}, 11),
       "error: diverging payloads for already-recorded action call requests: "
       "[ActionCallRequestKey { vm_id: {a}, promise_state_id: 1 }]",
       request_rows,
       {"1 10 01"}},
      {"identical request", requests({0x01}, 10), "ok: []", request_rows, {"1 10 01"}},
      {"completion with another effect number",
       completions({0x01}, 11),
       "error: diverging effect numbers for already-recorded completions: "
       "[CompletionKey { vm_id: {a}, promise_state_id: 1 }]",
       completion_rows,
       {"1 10 01"}},
      {"completion with another result",
       completions({0x09}, 10),
       "ok: [CompletionKey { vm_id: {a}, promise_state_id: 1 }]",
       completion_rows,
       {"1 10 01"}},
      {"identical completion", completions({0x01}, 10), "ok: []", completion_rows, {"1 10 01"}},
      {"sleep with another effect number",
       sleeps(1h, 11),
       "error: diverging effect numbers for already-recorded sleeps: "
       "[SleepKey { vm_id: {a}, promise_state_id: 1 }]",
       sleep_rows,
       {"1 10 true"}},
      {"sleep with another wake instant", sleeps(10h, 10), "ok", sleep_rows, {"1 10 true"}},
  };
  // Each case takes two fresh ids, (1, 2), then (3, 4) and so on, so rows left by one case cannot
  // collide with the next.
  std::uint32_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InstanceId a = id(n), b = id(n + 1);
    n += 2;
    std::string expected = c.expected;
    // Replaced by hand because the messages contain literal braces, which fmt would parse as
    // fields.
    if (auto at = expected.find("{a}"); at != std::string::npos) {
      expected.replace(at, 3, a.to_string());
    }
    EXPECT_EQ(c.record(a, b), expected);
    EXPECT_EQ(column(fmt::format(fmt::runtime(c.stored_query), lit(a))), c.stored);
    // The other key of the batch is stored either way.
    EXPECT_EQ(column(fmt::format(fmt::runtime(c.stored_query), lit(b))).size(), 1u);
  }
}

// Several writers record overlapping keys, each batch shuffled differently; row locks taken in
// batch order would deadlock (40P01) as soon as two batches meet the same rows in opposite order.
TEST_F(BatchKeysTest, ConcurrentWritersOnShuffledOverlappingKeysNeverDeadlock) {
  constexpr std::uint32_t instances = 24;
  // A snapshot store for an instance without a row writes nothing, so the instances must exist for
  // the writers to meet on the same rows.
  for (std::uint32_t n = 0; n < instances; ++n) register_instance(id(n + 1));
  struct Case {
    const char* name;
    // One batch over the given instances, in the given order.
    std::function<std::optional<Error>(const std::vector<InstanceId>&)> write;
  };
  // Brings the differing result types down to one optional error, so that all cases fit the same
  // signature.
  const auto error_of = [](const auto& r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Case cases[] = {
      {"outcomes",
       [&](const std::vector<InstanceId>& vms) {
         std::vector<OutcomeItem> batch;
         for (const InstanceId& vm : vms) batch.push_back({vm, {Outcome::Kind::value, {0x01}}});
         return error_of(backend().record_outcomes(batch));
       }},
      {"snapshots",
       [&](const std::vector<InstanceId>& vms) {
         std::vector<SnapshotItem> batch;
         for (const InstanceId& vm : vms) batch.push_back({vm, {0x02}});
         return error_of(backend().store_snapshots(batch));
       }},
      {"requests",
       [&](const std::vector<InstanceId>& vms) {
         std::vector<ActionCallRequestItem> batch;
         // Every writer sends the same effect number and payload for a key, so a repeat is a
         // replay and not a divergence that would count as a failure.
         for (const InstanceId& vm : vms) batch.push_back({{vm, 1}, 1, {0x03}});
         return error_of(backend().record_action_call_requests(batch, owner, in(15s)));
       }},
      {"sleeps",
       [&](const std::vector<InstanceId>& vms) {
         std::vector<SleepItem> batch;
         for (const InstanceId& vm : vms) batch.push_back({{vm, 1}, 1, in(1h)});
         return error_of(backend().record_sleeps(batch));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> failures{0};
    std::string first_failure;
    std::mutex m;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Seeded by thread number: the orders differ between threads but are the same on each run.
        std::mt19937 rng(t);
        for (int round = 0; round < 20; ++round) {
          std::vector<InstanceId> vms;
          for (std::uint32_t n = 0; n < instances; ++n) vms.push_back(id(n + 1));
          std::shuffle(vms.begin(), vms.end(), rng);
          // Keeps 16 of the 24 instances, so two batches share at least 16 + 16 - 24 = 8 of them.
          vms.erase(vms.begin() + 16, vms.end());
          if (auto e = c.write(vms)) {
            std::lock_guard lock(m);
            // The old count is 0 only for the first failure, whose text is kept; the lock guards
            // the string.
            if (failures++ == 0) first_failure = e->debug();
          }
        }
      });
    }
    // Joining first lets the message be read without the lock, and the threads use locals of this
    // iteration by reference.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
  }
}

}  // namespace
}  // namespace trelvon::backend_postgres::testing
