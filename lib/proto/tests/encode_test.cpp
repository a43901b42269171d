// The generated classes are the encoder; these pin the bytes they write for our schema.
#include "wire.hpp"

#include <trelvon/proto/debug_text.hpp>
#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>

#include <gtest/gtest.h>

#include <functional>

namespace trelvon::proto {
namespace {

using namespace testing;
namespace pv = python_value;

// The integer travels zigzag-coded, so small negative numbers stay short: 5 is written as 10 (0a)
// and -1 as 1 (01).
pv::Value int_value(std::int64_t v) {
  pv::Value out;
  out.mutable_primitive_value()->set_int_value(v);
  return out;
}
pv::Value text_value(const std::string& v) {
  pv::Value out;
  out.mutable_primitive_value()->set_string_value(v);
  return out;
}
// The enum constant encodes as 0, yet it still has to be set: that selects the oneof member, and
// the bytes 28 00 are what tell a null from a value with nothing set.
pv::Value null_value() {
  pv::Value out;
  out.mutable_primitive_value()->set_null_value(pv::NULL_VALUE);
  return out;
}

// `encode` is a callable so that the encoding runs inside the loop, under the trace of its case.
// `expected_hex` must match the output of `hex` exactly: lower-case pairs with one space between
// them.
struct EncodeCase {
  std::string name;
  std::function<std::string()> encode;
  std::string expected_hex;
};

// Read the expected bytes as key, length, payload, where a key is field number * 8 + wire type.
// For integer 5, 0a is field 1 with a length, 02 is that length, 18 is field 3 as a varint and 0a
// is the value.
TEST(EncodeTest, WritesFieldsInNumberOrderAndSetOneofMembersEvenWhenDefault) {
  const std::vector<EncodeCase> cases = {
      {"integer 5", [] { return int_value(5).SerializeAsString(); }, "0a 02 18 0a"},
      {"integer 0", [] { return int_value(0).SerializeAsString(); }, "0a 02 18 00"},
      {"integer -1", [] { return int_value(-1).SerializeAsString(); }, "0a 02 18 01"},
      {"text ab", [] { return text_value("ab").SerializeAsString(); }, "0a 04 0a 02 61 62"},
      {"empty text", [] { return text_value("").SerializeAsString(); }, "0a 02 0a 00"},
      {"null", [] { return null_value().SerializeAsString(); }, "0a 02 28 00"},
      {"list of 5 and ab",
       [] {
         // The lengths nest: the items take 2 + 4 and 2 + 6 bytes, which gives the outer length 0e
         // (14). Items keep the order in which they were added.
         pv::Value v;
         *v.mutable_list_value()->add_items() = int_value(5);
         *v.mutable_list_value()->add_items() = text_value("ab");
         return v.SerializeAsString();
       },
       "22 0e 0a 04 0a 02 18 0a 0a 06 0a 04 0a 02 61 62"},
      {"outcome 5",
       [] {
         pv::ActionOutcome o;
         *o.mutable_value() = int_value(5);
         return o.SerializeAsString();
       },
       "0a 04 0a 02 18 0a"},
      {"empty exception", [] { return pv::ExceptionValue().SerializeAsString(); }, ""},
      {"outcome with empty exception",
       [] {
         pv::ActionOutcome o;
         // Calling the mutable accessor is enough to select the member, so an empty message is
         // written as key 12 and length 0 instead of vanishing.
         o.mutable_exception();
         return o.SerializeAsString();
       },
       "12 00"},
      {"argument x = null",
       [] {
         pv::ActionArgument a;
         a.set_key("x");
         *a.mutable_value() = null_value();
         return a.SerializeAsString();
       },
       "0a 01 78 12 04 0a 02 28 00"},
      {"interval 0",
       [] {
         messages::ScheduleDefinition d;
         // An interval explicitly set to 0 is still written, so a reader can tell it from an unset
         // one.
         d.set_interval_seconds(0);
         return d.SerializeAsString();
       },
       "18 00"},
      {"stream outcome with empty payload",
       [] {
         messages::WorkflowStreamResponse r;
         r.mutable_outcome();
         return r.SerializeAsString();
       },
       "12 00"},
      {"empty stream response", [] { return messages::WorkflowStreamResponse().SerializeAsString(); },
       ""},
      {"dispatch in number order",
       [] {
         // The setters run in a different order from the field numbers 4, 5, 11 and 12 (keys 22,
         // 2a, 5a, 62), so the output cannot match by following the calls.
         messages::ActionDispatch d;
         d.set_arguments("A");
         d.set_metadata("M");
         d.set_module_name("m");
         d.set_action_name("a");
         return d.SerializeAsString();
       },
       "22 01 61 2a 01 6d 5a 01 4d 62 01 41"},
      {"schedule info in number order",
       [] {
         // Again set out of order; the fields come out as 2, 6, 7, 9, 12 and 15, with the nested
         // definition last as 7a 03 around its own 12 01 63.
         messages::ScheduleInfo i;
         i.mutable_definition()->set_cron("c");
         i.set_schedule_name("s");
         i.set_last_instance_id("l");
         i.mutable_next_run_at()->set_seconds(1);
         i.set_status(messages::SCHEDULE_STATUS_PAUSED);
         i.set_workflow_name("w");
         return i.SerializeAsString();
       },
       "12 01 77 30 02 3a 02 08 01 4a 01 6c 62 01 73 7a 03 12 01 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.encode()), c.expected_hex);
  }
}

TEST(EncodeTest, ActionResultDebugText) {
  messages::ActionResult r;
  // The byte ff shows that payload bytes print as unsigned decimals: 255, not -1. The unset
  // metadata must still appear, as an empty list.
  r.set_payload("\x0a\xff");
  r.set_worker_start_ns(1);
  r.set_worker_end_ns(2);
  EXPECT_EQ(debug_text(r),
            "ActionResult { payload: [10, 255], worker_start_ns: 1, worker_end_ns: 2, "
            "metadata: [] }");
}

}  // namespace
}  // namespace trelvon::proto
