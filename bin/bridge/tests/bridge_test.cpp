// The bridge's own pieces that need no database: the limits of batches and waits.
#include "bridge_service.hpp"
#include "statuses.hpp"
#include "workflow_store.hpp"

#include <trelvon/proto/messages.pb.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace trelvon::bridge {
namespace {

using namespace std::chrono_literals;

// Every database failure of a store operation is answered by its outage class, whatever the
// method: a database that cannot be reached (a restart, a shutdown) is UNAVAILABLE in words that
// name it (never a debug form), one that gave up or lost the connection UNAVAILABLE saying
// whether anything was written, and a statement's own failure INTERNAL with its debug form.
TEST(Statuses, EveryDatabaseFailureIsAnsweredByItsOutage) {
  namespace pg = postgres_pool;
  using grpc_frame::StatusCode;
  struct Case {
    const char* name;
    pg::Error error;
    StatusCode code;
    const char* text;
  };
  // The answer follows the SQLSTATE, not the kind of error: three of the cases are server errors,
  // and they get three different answers. 57P01, a session ended by the server, counts as a
  // database out of reach; 55P03, a lock not obtained in time, as one that gave up; 23505, a
  // unique violation, is the statement's own failure. After a lost connection the client cannot
  // know whether the statement took effect, so that text leaves it open.
  const Case cases[] = {
      {"refused", pg::Error::connect("at host h, port 1, database d: connection refused"),
       StatusCode::unavailable,
       "the database cannot be reached; nothing was written: store bytecode: cannot connect to "
       "the database at host h, port 1, database d: connection refused"},
      {"a server ending its sessions", pg::Error::server("57P01", "terminating connection"),
       StatusCode::unavailable,
       "the database cannot be reached; nothing was written: store bytecode: server error "
       "57P01: terminating connection"},
      {"a held lock", pg::Error::server("55P03", "lock timeout"), StatusCode::unavailable,
       "the database gave up waiting; nothing was written: store bytecode: server error 55P03: "
       "lock timeout"},
      {"a lost connection", pg::Error::connection_lost("the server closed the connection"),
       StatusCode::unavailable,
       "the database did not answer; whether anything was written is unknown: store bytecode: "
       "database connection lost: the server closed the connection"},
      {"a statement's own failure", pg::Error::server("23505", "duplicate key"),
       StatusCode::internal,
       "store bytecode: Database(Server { sqlstate: \"23505\", detail: \"duplicate key\" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The debug form is passed in for each case, but only the internal answer is expected to show
    // it. The unavailable ones carry the error's plain wording behind the sentence of their class.
    const StoreError failed =
        database_failure("store bytecode", c.error, fmt::format("Database({})", c.error.debug()));
    EXPECT_EQ(store_failure(failed), (grpc_frame::Status{c.code, c.text}));
  }
}

TEST(Limits, PollInterval) {
  struct Case {
    double seconds;
    std::chrono::nanoseconds expected;
  };
  const auto max = std::chrono::nanoseconds::max();
  // Values below 0.1 s, negative ones and NaN give the 100 ms floor; NaN needs a case of its own
  // because every ordered comparison with it is false. At the top, 9.2e9 s is 9.2e18 ns, just
  // under the signed 64-bit limit of about 9.22e18, while 9.3e9 s is past it and saturates. 2^64,
  // 1e300 and infinity guard against a direct cast to an integer, which is undefined for values
  // out of range.
  const Case cases[] = {
      {std::nan(""), 100ms},
      {-1.0, 100ms},
      {-std::numeric_limits<double>::infinity(), 100ms},
      {0.0, 100ms},
      {0.05, 100ms},
      {0.1, 100ms},
      {2.5, 2500ms},
      {3600.0, 1h},
      {9.2e9, std::chrono::nanoseconds(9'200'000'000'000'000'000)},
      {9.3e9, max},
      {std::ldexp(1.0, 64), max},
      {1e300, max},
      {std::numeric_limits<double>::infinity(), max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(poll_interval(c.seconds), c.expected);
  }
}

TEST(Limits, ChunkSize) {
  // Zero stands for no choice and gives the full 1024, not an empty chunk. From 1 to 1024 the
  // given size is kept, and anything larger is cut to 1024.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1024},    {1, 1},       {1000, 1000},      {1024, 1024},
      {1025, 1024}, {5000, 1024}, {UINT32_MAX, 1024}};
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(chunk_size(given), expected);
  }
}

TEST(Limits, BatchReplyBytesBoundTheEncodedReply) {
  for (std::uint32_t ids : {0u, 1u, 1000u, 20000u}) {
    SCOPED_TRACE(ids);
    messages::RegisterWorkflowBatchResponse reply;
    reply.set_workflow_version_id(ids::WorkflowVersionId::new_uuid_v4().to_string());
    for (std::uint32_t i = 0; i < ids; ++i) {
      reply.add_instance_ids(ids::InstanceId::new_uuid_v4().to_string());
    }
    // The bound is computed from the number of ids alone, so it has to hold whatever count the
    // reply carries. The varint of a count grows with its value, and UINT32_MAX takes the longest
    // form, five bytes.
    for (std::uint32_t count : {ids, UINT32_MAX}) {
      reply.set_registered_count(count);
      const std::uint64_t actual = reply.ByteSizeLong();
      EXPECT_LE(actual, batch_reply_bytes(ids));
      // The bound may exceed the real size by at most 6 bytes, which is a one-byte tag plus a
      // five-byte varint. A looser bound would refuse batches whose reply still fits.
      EXPECT_GE(actual + 6, batch_reply_bytes(ids));
    }
  }
  // The largest reply that fits lists 689851 ids.
  EXPECT_LE(batch_reply_bytes(689851), grpc_frame::max_message_bytes);
  // One id more must cross the limit. Together the two checks pin the exact turning point, so a
  // change to the reply's fields or to the message limit shows up here.
  EXPECT_GT(batch_reply_bytes(689852), grpc_frame::max_message_bytes);
}

TEST(Limits, TextsWithANulCharacterAreRefusedNamingTheField) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string version;
    std::string ir_hash;
    std::string refused;  // the message, or empty when accepted
  };
  // The fields are checked in the order name, version, hash, and the first offender is the one
  // named: with a NUL in all three, the answer speaks of workflow_name. The s suffix matters,
  // since a plain literal converted to a string ends at its first NUL and "a\0b" would arrive as
  // "a". Empty texts, non-ASCII bytes and other control characters are accepted.
  const Case cases[] = {
      {"add", "v1", "h", ""},
      {"", "", "", ""},
      {"a\0b"s, "v1", "h", "workflow_name must not contain a NUL character"},
      {"\0"s, "\0"s, "\0"s, "workflow_name must not contain a NUL character"},
      {"add", "v\0"s, "h", "workflow_version must not contain a NUL character"},
      {"add", "", "h\0"s, "ir_hash must not contain a NUL character"},
      // The hash is stored only when the version is empty.
      {"add", "v1", "h\0"s, ""},
      {"caf\xC3\xA9 \x01", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    messages::WorkflowRegistration r;
    r.set_workflow_name(c.name);
    r.set_workflow_version(c.version);
    r.set_ir_hash(c.ir_hash);
    const auto refused = unstorable_text(r);
    if (c.refused.empty()) {
      EXPECT_FALSE(refused);
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->code, grpc_frame::StatusCode::invalid_argument);
      EXPECT_EQ(refused->message, c.refused);
    }
  }
  // The overload for a single text puts the given field name into the same message.
  EXPECT_EQ(unstorable_text("schedule_name", "nightly\0"s)->message,
            "schedule_name must not contain a NUL character");
  EXPECT_FALSE(unstorable_text("schedule_name", "nightly"));
}

TEST(UnindexableScheduleName, RefusesNamesLongerThanTheIndexTakes) {
  EXPECT_FALSE(unindexable_schedule_name("nightly"));
  // The limit is inclusive: 1024 bytes are still accepted. The refusal further down repeats the
  // length it was given, 3000, so a caller can see how far over it is.
  EXPECT_FALSE(unindexable_schedule_name(std::string(1024, 'x')));
  const auto refused = unindexable_schedule_name(std::string(3000, 'x'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, grpc_frame::StatusCode::invalid_argument);
  EXPECT_EQ(refused->message, "schedule_name must be at most 1024 bytes, got 3000");
}

}  // namespace
}  // namespace trelvon::bridge
