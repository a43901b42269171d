/*
 * Checks the schedule service against a real Postgres database: the planned first run, status
 * changes, re-planning on resume, deletion, and the error texts or their beginnings. The fixture
 * connects a pool and inserts the executable that the schedules refer to; the tests then register
 * schedules and read them back through the listing. States the service does not write itself, such
 * as a last instance or a damaged row, are set up with direct SQL. Fixed reference times replace
 * the clock where instants are compared.
 */
#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/secret_string/secret_string.hpp>
#include <trelvon/workflow_service_scheduler/service.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trelvon::workflow_service_scheduler {
namespace {

using scheduler_core::CronExpression;
using scheduler_core::IntervalSeconds;
using scheduler_core::Schedule;

constexpr std::int64_t second = 1'000'000;

class ScheduleServiceTest : public pg_test_support::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so its failure is checked
    // before connecting.
    if (HasFatalFailure()) return;
    auto pool = postgres_pool::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                             postgres_pool::PoolOptions{.max_connections = 2});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_.emplace(std::move(*pool));
    // Registration needs this row: schedules refer to the executable by foreign key, and the
    // listing takes the workflow name from it.
    exec(
        fmt::format("INSERT INTO vm_executables (id, name, version, bytecode) VALUES ('{}', "
                    "'nightly-wf', 'v1', '\\x00')",
                    executable.to_string()));
  }
  void TearDown() override {
    // Drops the pool before the base class tears down the database behind it.
    pool_.reset();
    PgTest::TearDown();
  }
  ScheduleService service() {
    // Built anew for each call, so what a test sees later comes from the database and not from a
    // kept service object.
    return ScheduleService(backend_postgres::PostgresBackend(*pool_), MsgPackCodec{});
  }
  void exec(const std::string& sql) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    auto r = conn->execute_script(sql.c_str());
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  tl::expected<UtcMicros, RegisterScheduleError> add(const std::string& name,
                                                     const ScheduleDefinition& d,
                                                     UtcMicros at = reference) {
    return service().register_schedule(name, executable, vm_runtime_core::RuntimeState{}, d, at);
  }

  // The odd 123457 microseconds would expose rounding to milliseconds or seconds in the round
  // trip.
  static constexpr UtcMicros reference{1'800'000'000'123'457};
  const ids::WorkflowVersionId executable = ids::WorkflowVersionId::new_uuid_v4();
  std::optional<postgres_pool::Pool> pool_;
};

TEST_F(ScheduleServiceTest, RegisterComputesTheFirstRunAndListsIt) {
  auto first = add("b-every", {Schedule{IntervalSeconds{60}}, 0, true});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, UtcMicros{reference.micros + 60 * second});
  auto jittered = add("a-jitter", {Schedule{IntervalSeconds{60}}, 10, false});
  ASSERT_TRUE(jittered.has_value());
  // With a jitter of 10 on a 60 s interval the run falls 60 to 70 s after the reference, both ends
  // allowed.
  EXPECT_GE(jittered->micros, reference.micros + 60 * second);
  EXPECT_LE(jittered->micros, reference.micros + 70 * second);

  auto listed = service().list_schedules(std::nullopt);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].schedule_name, "a-jitter");
  EXPECT_EQ((*listed)[1].schedule_name, "b-every");
  EXPECT_EQ((*listed)[1].workflow_name, "nightly-wf");
  EXPECT_EQ((*listed)[1].next_run_at, *first);  // microseconds survive the round trip
  EXPECT_EQ((*listed)[1].definition, (ScheduleDefinition{Schedule{IntervalSeconds{60}}, 0, true}));
  EXPECT_EQ((*listed)[1].status, ScheduleStatus::active);
  EXPECT_FALSE((*listed)[1].last_instance_id.has_value());
}

TEST_F(ScheduleServiceTest, StatusChangesDeletesAndReRegistration) {
  ASSERT_TRUE(add("s", {Schedule{IntervalSeconds{60}}, 0, false}).has_value());
  const auto last = ids::InstanceId::new_uuid_v4();
  // Written by SQL because registration does not set it; the check after registering again needs a
  // value that could be lost.
  exec("UPDATE schedules SET last_instance_id = '" + last.to_string() + "'");

  EXPECT_EQ(service().update_schedule_status("s", ScheduleStatus::paused), 1u);
  EXPECT_EQ(service().update_schedule_status("missing", ScheduleStatus::paused), 0u);
  auto paused = service().list_schedules(ScheduleStatus::paused);
  ASSERT_TRUE(paused.has_value());
  ASSERT_EQ(paused->size(), 1u);
  EXPECT_EQ((*paused)[0].next_run_at, UtcMicros{reference.micros + 60 * second});
  EXPECT_TRUE(service().list_schedules(ScheduleStatus::active)->empty());

  // Registering the name again replaces it and makes it active; the last instance stays.
  auto again = add("s", {Schedule{*CronExpression::parse("0 0 * * * *")}, 0, false});
  ASSERT_TRUE(again.has_value());
  auto active = service().list_schedules(ScheduleStatus::active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].last_instance_id, last);
  EXPECT_EQ(std::get<CronExpression>((*active)[0].definition.schedule.value).text(), "0 0 * * * *");

  EXPECT_EQ(service().delete_schedule("s"), 1u);
  EXPECT_EQ(service().delete_schedule("s"), 0u);
}

// A schedule paused while its occurrence fell due, then resumed: the next run is planned from
// the resume, never the stale occurrence run late. Any other change keeps the next run.
TEST_F(ScheduleServiceTest, AResumePlansTheNextRunFromThePresent) {
  struct Case {
    const char* name;
    ScheduleDefinition definition;
    const char* stored_status;
    std::int64_t stored_next;  // microseconds past `resumed`
    ScheduleStatus to;
    std::int64_t next;  // expected, microseconds past `resumed`
  };
  // 2027-01-15T08:00:00.123457Z; the daily 03:00 after it is 2027-01-16T03:00:00Z.
  const UtcMicros resumed = reference;
  // From 08:00 to 03:00 the next day is 19 h = 68,400 s; less the reference's 123,457 microseconds
  // this is 68,399,876,543 microseconds.
  const std::int64_t next_three = 1'800'068'400 * second - resumed.micros;
  const ScheduleDefinition hourly{Schedule{IntervalSeconds{3600}}, 0, false};
  const ScheduleDefinition daily{Schedule{*CronExpression::parse("0 3 * * *")}, 0, false};
  // The offset 0 tests the <= in the update's condition. The last two cases keep an overdue time,
  // since one schedule is not paused and the other is not being activated.
  const Case cases[] = {
      {"interval resumed after its run fell due", hourly, "paused", -8 * 3600 * second,
       ScheduleStatus::active, 3600 * second},
      {"interval resumed at its run's instant", hourly, "paused", 0, ScheduleStatus::active,
       3600 * second},
      {"cron resumed after its run fell due", daily, "paused", -5 * 3600 * second,
       ScheduleStatus::active, next_three},
      {"resumed before its run", daily, "paused", 600 * second, ScheduleStatus::active,
       600 * second},
      {"already active", hourly, "active", -60 * second, ScheduleStatus::active, -60 * second},
      {"paused", hourly, "active", -60 * second, ScheduleStatus::paused, -60 * second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves one schedule per case, so the count of 1 and index 0 below refer to this case.
    exec("DELETE FROM schedules");
    ASSERT_TRUE(add("s", c.definition).has_value());
    // Overwrites the status and run that registration set. Whole microseconds added to the epoch
    // keep the instant exact, without going through a date text.
    exec(
        fmt::format("UPDATE schedules SET status = '{}', next_run_at = TIMESTAMPTZ 'epoch' + {} * "
                    "INTERVAL '1 microsecond'",
                    c.stored_status, resumed.micros + c.stored_next));
    EXPECT_EQ(service().update_schedule_status("s", c.to, resumed), 1u);
    auto listed = service().list_schedules(std::nullopt);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].status, c.to);
    EXPECT_EQ((*listed)[0].next_run_at.micros - resumed.micros, c.next);
  }
  // For an activation the missing name is found by the definition read, before an update is sent.
  EXPECT_EQ(service().update_schedule_status("missing", ScheduleStatus::active, resumed), 0u);
}

TEST_F(ScheduleServiceTest, RegistrationRefusals) {
  // 31 February does not exist, so the search ends without an instant rather than with an error.
  auto none = add("never", {Schedule{*CronExpression::parse("0 0 0 31 2 *")}, 0, false});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "the schedule definition matches no instant");
  // In microseconds this interval is about 9.2e21, beyond the signed 64-bit maximum of about
  // 9.2e18.
  auto beyond = add("beyond", {Schedule{IntervalSeconds{9223372036854776}}, 0, false});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(),
            "no producible first run: the next run is beyond the representable time range");
  // 2100 is not a leap year, so after this start the next 29 February comes in 2104, past the
  // horizon of the cron search.
  auto horizon = add("horizon", {Schedule{*CronExpression::parse("0 0 0 29 2 *")}, 0, false},
                     UtcMicros{4'081'881'600'000'000});  // 2099-05-01
  ASSERT_FALSE(horizon.has_value());
  EXPECT_EQ(
      horizon.error().message().rfind("no producible first run: cron evaluation horizon: ", 0), 0u);
  EXPECT_TRUE(service().list_schedules(std::nullopt)->empty());

  // An executable id without a row passes the planning and fails only in the database: 23503 is a
  // foreign key violation.
  auto unknown = service().register_schedule("x", ids::WorkflowVersionId::new_uuid_v4(),
                                             vm_runtime_core::RuntimeState{},
                                             {Schedule{IntervalSeconds{1}}, 0, false}, reference);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(
      unknown.error().message().rfind("upsert schedule: Database(Server { sqlstate: \"23503\"", 0),
      0u)
      << unknown.error().message();
}

TEST_F(ScheduleServiceTest, UnreadableRowsFailTheWholeListing) {
  ASSERT_TRUE(add("a", {Schedule{IntervalSeconds{60}}, 0, false}).has_value());
  ASSERT_TRUE(add("b", {Schedule{IntervalSeconds{60}}, 0, false}).has_value());
  // With the constraint in place the database could refuse the status written next.
  exec("ALTER TABLE schedules DROP CONSTRAINT IF EXISTS schedules_status_check");
  // Differs from "active" only in case, and the match is exact. The readable row "a" does not save
  // the listing.
  exec("UPDATE schedules SET status = 'Active' WHERE schedule_name = 'b'");
  auto listed = service().list_schedules(std::nullopt);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "list schedules: InvalidStatus(\"Active\")");

  // The status is repaired as well, because it is checked before the definition is decoded.
  // MessagePack leaves the byte 0xc1 unused, so decoding fails.
  exec("UPDATE schedules SET status = 'active', definition = '\\xc1' WHERE schedule_name = 'b'");
  listed = service().list_schedules(std::nullopt);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message().rfind("decode schedule definition: ", 0), 0u)
      << listed.error().message();

  exec("DROP TABLE schedules");
  // This is an activation, so the definition read is the first statement to meet the missing table
  // (42P01).
  auto update = service().update_schedule_status("a", ScheduleStatus::active);
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().message().rfind("database: server error 42P01", 0), 0u)
      << update.error().message();
  listed = service().list_schedules(std::nullopt);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(
      listed.error().message().rfind("list schedules: Database(Server { sqlstate: \"42P01\"", 0),
      0u)
      << listed.error().message();
}

}  // namespace
}  // namespace trelvon::workflow_service_scheduler
