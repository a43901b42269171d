/*
 * Exercises the reservation lifecycle: a slot is reserved, its id is handed to whoever will
 * register a payload, and the waiter either receives that payload or gives up. The tests pin down
 * the id arithmetic, single delivery, and that a timed-out or cancelled wait leaves an id that no
 * longer resolves. Waiting consumes the reservation, so a test that needs the id afterwards copies
 * it first.
 */
#include <trelvon/worker_reservation/registry.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace trelvon::worker_reservation {
namespace {

using R = Registry<std::string>;
using namespace std::chrono_literals;

TEST(Registry, IdsStartAtVersionOneIndexOneAndReuseSlotsWithANewVersion) {
  auto registry = std::make_shared<R>();
  std::uint64_t first;
  {
    // The inner scope ends the reservation without a wait, which frees its slot for the next
    // reserve.
    auto r = R::reserve(registry);
    first = r.id().to_u64();
  }
  EXPECT_EQ(first, 4294967297u);
  auto again = R::reserve(registry);
  // Slot 1 comes back with version 3, not 2: live versions stay odd, so the old id cannot match
  // the new holder.
  EXPECT_EQ(again.id().to_u64(), 3 * (std::uint64_t{1} << 32) + 1);
  auto second = R::reserve(registry);
  // Slot 1 is still held by again, so a fresh index 2 starts at version 1.
  EXPECT_EQ(second.id().to_u64(), (std::uint64_t{1} << 32) + 2);
  EXPECT_EQ(registry->occupied(), 2u);
}

TEST(Registry, RegisterDeliversOnceAndRejectsStaleAndUnknownIds) {
  auto registry = std::make_shared<R>();
  auto r = R::reserve(registry);
  const Id id = r.id();
  // Registration races with the wait below; delivery must work whichever side arrives first.
  std::thread bridge([&] {
    auto result = registry->register_payload(id, "channels");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
  });
  task_kit::CancellationToken token;
  auto got = std::move(r).wait(token);
  bridge.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "channels");

  auto twice = registry->register_payload(id, "again");
  ASSERT_TRUE(std::holds_alternative<R::NotFound>(twice));
  // A rejected payload is handed back to the caller rather than lost.
  EXPECT_EQ(std::get<R::NotFound>(twice).payload, "again");
  EXPECT_TRUE(std::holds_alternative<R::NotFound>(registry->register_payload(Id{1, 99}, "x")));
  EXPECT_TRUE(std::holds_alternative<R::NotFound>(registry->register_payload(Id{1, 0}, "x")));
  EXPECT_EQ(registry->occupied(), 0u);
}

TEST(Registry, TimedOutReservationIsFreedAndLaterRegistrationIsNotFound) {
  auto registry = std::make_shared<R>();
  auto r = R::reserve(registry);
  const Id id = r.id();
  task_kit::CancellationToken token;
  auto got = std::move(r).wait(token, task_kit::Deadline::after(10ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, WaitError::Kind::TimedOut);
  EXPECT_TRUE(std::holds_alternative<R::NotFound>(registry->register_payload(id, "late")));
}

TEST(Registry, InterruptedWaitFreesTheSlot) {
  auto registry = std::make_shared<R>();
  auto r = R::reserve(registry);
  const Id id = r.id();
  task_kit::CancellationToken token;
  // Cancelling before the wait makes the interruption certain without a second thread.
  token.cancel();
  auto got = std::move(r).wait(token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, WaitError::Kind::Interrupted);
  EXPECT_TRUE(std::holds_alternative<R::NotFound>(registry->register_payload(id, "late")));
}

TEST(Id, WireConversionForcesAnOddVersion) {
  struct Case {
    std::uint64_t wire;
    std::uint32_t version;
    std::uint32_t index;
  };
  // The high 32 bits are the version and the low 32 the index; an even version gains one, so 2
  // becomes 3 and the 0 in plain 7 becomes 1.
  const Case cases[] = {
      {4294967297u, 1, 1},
      {(std::uint64_t{2} << 32) + 5, 3, 5},
      {7, 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(Id::from_wire(c.wire), (Id{c.version, c.index}));
  }
  EXPECT_EQ((ReservationCancelledError{Id{1, 1}}.message()),
            "reservation 4294967297 was cancelled");
}

}  // namespace
}  // namespace trelvon::worker_reservation
