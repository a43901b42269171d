/*
 * Pins down the JSON text of a payload and the dotted tags of its kinds, in both directions. Each
 * observation is wrapped with a fixed VM id and run sequence, written to text, compared with the
 * expected text character by character, then read back and compared as a value. Separate tests
 * cover what that round trip cannot show: two stop reasons sharing a tag, bytes that are not
 * UTF-8, tags that must not parse, keys in another order, and the exact error text for refused
 * input.
 */
#include <trelvon/observability_events_payload/payload.hpp>

#include <gtest/gtest.h>

namespace trelvon::observability_events_payload {
namespace {

namespace vd = vm_driver;
using EK = vd::Error::Kind;

// The same id is spelled out inside `head`, so the two must change together or the text
// comparisons fail.
const auto vm = *ids::InstanceId::from_str("0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3");
// An unfinished JSON object, cut just before the observation's value. A test appends the
// observation's JSON and one closing "}" to get the whole text, which also fixes the key order:
// source, vm_id, run_sequence, observation.
const std::string head =
    R"({"source":"vm_driver","vm_id":"0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3","run_sequence":3,"observation":)";

// The 3 is the run_sequence written in `head`; only the observation varies between tests.
Payload payload(vd::Observation o) {
  return Payload{VmDriverPayload{vm, 3, std::move(o)}};
}

// The table reaches all fifteen tags counted in the SubsetAndTags test, some of them twice, to
// show an optional field both empty and filled.
TEST(Payload, JsonFormOfEveryKind) {
  struct Case {
    vd::Observation observation;
    std::string tag;
    std::string observation_json;
  };
  // Empty optionals are written in two ways. Workflow name and version, result preview, exception
  // message and stop error lose their key altogether, while an action call without a module keeps
  // the key as "module_name":null. The sleep of 1 and 500000000 is one and a half seconds, split
  // into secs and nanos. The snapshot size is the largest unsigned 64-bit value, so it must pass
  // through without becoming signed or a double. Two rows use the R"j( delimiter because their
  // text contains )" and would end a plain raw string early.
  const Case cases[] = {
      {vd::ObservedVmStarted{}, "vm_driver.vm_started", R"({"kind":"vm_started"})"},
      {vd::ObservedVmStarted{"order_flow", "3f2a"}, "vm_driver.vm_started",
       R"({"kind":"vm_started","workflow_name":"order_flow","workflow_version":"3f2a"})"},
      {vd::ObservedEffectEmitted{2, vd::SummaryComplete{}}, "vm_driver.effect_emitted.complete",
       R"({"kind":"effect_emitted","effect_number":2,"effect":{"kind":"complete"}})"},
      {vd::ObservedEffectEmitted{2, vd::SummaryComplete{"{'n': 3}"}},
       "vm_driver.effect_emitted.complete",
       R"({"kind":"effect_emitted","effect_number":2,"effect":{"kind":"complete","result_preview":"{'n': 3}"}})"},
      {vd::ObservedEffectEmitted{2, vd::SummaryUnhandledException{"ValueError"}},
       "vm_driver.effect_emitted.unhandled_exception",
       R"({"kind":"effect_emitted","effect_number":2,"effect":{"kind":"unhandled_exception","exception_type":"ValueError"}})"},
      {vd::ObservedEffectEmitted{2, vd::SummaryUnhandledException{"ValueError", "bad \"x\""}},
       "vm_driver.effect_emitted.unhandled_exception",
       R"({"kind":"effect_emitted","effect_number":2,"effect":{"kind":"unhandled_exception","exception_type":"ValueError","exception_message":"bad \"x\""}})"},
      {vd::ObservedEffectEmitted{0, vd::SummaryActionCall{4, "fetch", "shop.io"}},
       "vm_driver.effect_emitted.action_call",
       R"({"kind":"effect_emitted","effect_number":0,"effect":{"kind":"action_call","promise_state_id":4,"action_name":"fetch","module_name":"shop.io"}})"},
      {vd::ObservedEffectEmitted{0, vd::SummaryActionCall{4, "fetch", std::nullopt}},
       "vm_driver.effect_emitted.action_call",
       R"({"kind":"effect_emitted","effect_number":0,"effect":{"kind":"action_call","promise_state_id":4,"action_name":"fetch","module_name":null}})"},
      {vd::ObservedEffectEmitted{2, vd::SummarySleep{5, 1, 500000000, true}},
       "vm_driver.effect_emitted.sleep",
       R"({"kind":"effect_emitted","effect_number":2,"effect":{"kind":"sleep","promise_state_id":5,"duration":{"secs":1,"nanos":500000000},"skip_allowed":true}})"},
      {vd::ObservedPromiseSettled{7, vd::SettlementResolved{}},
       "vm_driver.promise_settled.resolved",
       R"({"kind":"promise_settled","promise_state_id":7,"settlement":{"kind":"resolved"}})"},
      {vd::ObservedPromiseSettled{7, vd::SettlementRejected{"KeyError"}},
       "vm_driver.promise_settled.rejected",
       R"({"kind":"promise_settled","promise_state_id":7,"settlement":{"kind":"rejected","exception_type":"KeyError"}})"},
      {vd::ObservedPromiseSettled{7, vd::SettlementRejected{"OSError", "warehouse busy"}},
       "vm_driver.promise_settled.rejected",
       R"({"kind":"promise_settled","promise_state_id":7,"settlement":{"kind":"rejected","exception_type":"OSError","exception_message":"warehouse busy"}})"},
      {vd::ObservedSnapshotPersisted{18446744073709551615u}, "vm_driver.snapshot_persisted",
       R"({"kind":"snapshot_persisted","size_in_bytes":18446744073709551615})"},
      {vd::ObservedVmStopped{{EK::Step, "Register(3)"}}, "vm_driver.vm_stopped.step",
       R"j({"kind":"vm_stopped","reason":{"kind":"step","error":"Register(3)"}})j"},
      {vd::ObservedVmStopped{{EK::NoReadyFramesOrWaitingPromises, std::nullopt}},
       "vm_driver.vm_stopped.no_ready_frames_or_waiting_promises",
       R"({"kind":"vm_stopped","reason":{"kind":"no_ready_frames_or_waiting_promises"}})"},
      {vd::ObservedVmStopped{{EK::SnapshotSerialization, "Depth"}},
       "vm_driver.vm_stopped.snapshot_serialization",
       R"({"kind":"vm_stopped","reason":{"kind":"snapshot_serialization","error":"Depth"}})"},
      {vd::ObservedVmStopped{{EK::SnapshotPersistence, "Store(\"x\")"}},
       "vm_driver.vm_stopped.snapshot_persistence",
       R"j({"kind":"vm_stopped","reason":{"kind":"snapshot_persistence","error":"Store(\"x\")"}})j"},
      {vd::ObservedVmStopped{{EK::EffectHandling, "Closed"}},
       "vm_driver.vm_stopped.effect_handling",
       R"({"kind":"vm_stopped","reason":{"kind":"effect_handling","error":"Closed"}})"},
      {vd::ObservedVmStopped{{EK::GettingPromiseSettlements, "Lost"}},
       "vm_driver.vm_stopped.getting_promise_settlements",
       R"({"kind":"vm_stopped","reason":{"kind":"getting_promise_settlements","error":"Lost"}})"},
      {vd::ObservedVmStopped{{EK::Cancelled, std::nullopt}}, "vm_driver.vm_stopped.cancelled",
       R"({"kind":"vm_stopped","reason":{"kind":"cancelled"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observation_json);
    const auto p = payload(c.observation);
    const std::string text = to_json_text(p);
    // Compared as text, not as parsed JSON, so a changed key order or added whitespace fails too.
    EXPECT_EQ(text, head + c.observation_json + "}");
    EXPECT_EQ(kind(p).tag(), c.tag);
    // The tag has to lead back to the same kind, so no two kinds in the table can share one.
    EXPECT_EQ(Kind::from_tag(c.tag), kind(p));
    auto back = from_json_text(text);
    // Leaves the whole test on failure, because `back` holds no payload to dereference; later rows
    // are then not run.
    ASSERT_TRUE(back.has_value()) << back.error().text;
    // Value equality shows that a key left out of the text is read back as an empty optional.
    EXPECT_EQ(*back, p);
  }
}

// Finished and NoReadyFramesOrWaitingPromises give the same tag, so a tag alone cannot tell which
// of the two ended the run. Only the tag is checked here, not the JSON.
TEST(Payload, FinishedStopIsTheNormalEnd) {
  const auto p = payload(vd::ObservedVmStopped{{EK::Finished, std::nullopt}});
  EXPECT_EQ(kind(p).tag(), "vm_driver.vm_stopped.no_ready_frames_or_waiting_promises");
}

// The byte 0xFF can't occur in UTF-8. The writer puts U+FFFD in its place, three bytes EF BF BD,
// so the original byte can't be recovered from the text and there is no read back here.
TEST(Payload, InvalidUtf8IsReplacedNotThrown) {
  // The space after \xff also ends the escape; without it the "b" of "byte" would be taken as
  // another hex digit.
  const auto p = payload(vd::ObservedVmStopped{{EK::Step, std::string("bad \xff byte")}});
  // The replacement bytes sit in an ordinary literal because raw strings don't process escapes.
  // The last "}" closes the object opened in `head`.
  EXPECT_EQ(to_json_text(p), head +
                                 R"({"kind":"vm_stopped","reason":{"kind":"step","error":"bad )" +
                                 "\xEF\xBF\xBD" + R"( byte"}})" + "}");
}

TEST(Kinds, SubsetAndTags) {
  // Stops the test on a wrong count, so front() and back() are not called on an empty subset.
  ASSERT_EQ(Kind::subset().size(), 15u);
  EXPECT_EQ(Kind::subset().front().tag(), "vm_driver.vm_started");
  EXPECT_EQ(Kind::subset().back().tag(), "vm_driver.vm_stopped.cancelled");
  // Tags match exactly: a group without its last part, other letter case, a trailing space and the
  // empty text are all refused.
  for (std::string_view t : {"vm_driver.promise_settled", "VM_DRIVER.VM_STARTED",
                             "vm_driver.vm_started ", "", "vm_driver.Vm_started"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(Kind::from_tag(t));
  }
}

// Here "source" comes last and both "kind" keys follow fields that depend on them, so the reader
// can't rely on seeing the discriminator first. The unknown key "extra" is ignored, and a missing
// module_name reads the same as null.
TEST(Reader, AcceptsAnyOrderAndMissingModule) {
  auto r = from_json_text(
      R"({"observation":{"effect":{"action_name":"a","promise_state_id":1,"kind":"action_call"},"effect_number":0,"kind":"effect_emitted","extra":1},"run_sequence":0,"vm_id":"0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3","source":"vm_driver"})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const auto& o = std::get<vd::ObservedEffectEmitted>(std::get<VmDriverPayload>(*r).observation);
  EXPECT_EQ(std::get<vd::SummaryActionCall>(o.effect).module_name, std::nullopt);
}

TEST(Reader, Refusals) {
  // One key and value without any comma, so each row adds its own separators and can repeat the
  // field to provoke the duplicate error.
  const std::string vm_text = R"("vm_id":"0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3")";
  struct Case {
    std::string text;
    std::string error;
  };
  // The rows also fix which error wins. An unknown source is reported although every other field
  // is missing too. For run_sequence, the string "3" is a wrong type, while -1 is an integer with
  // a wrong value. A module_name may be absent, but the number 5 is refused, and a step stop needs
  // its error although a cancelled one has none. Duplicate keys are caught in the outer object and
  // inside the observation. Broken syntax gives one general message.
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected struct Payload"},
      {"{" + vm_text + "}", "missing field `source`"},
      {R"({"source":"worker"})", "unknown variant `worker`, expected `vm_driver`"},
      {R"({"source":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"source":"vm_driver",)" + vm_text + "," + vm_text + "}", "duplicate field `vm_id`"},
      {R"({"source":"vm_driver",)" + vm_text +
           R"(,"run_sequence":"3","observation":{"kind":"vm_started"}})",
       "invalid type: string \"3\", expected u64"},
      {R"({"source":"vm_driver",)" + vm_text +
           R"(,"run_sequence":-1,"observation":{"kind":"vm_started"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"source":"vm_driver",)" + vm_text + R"(,"run_sequence":0})",
       "missing field `observation`"},
      {R"({"source":"vm_driver",)" + vm_text + R"(,"run_sequence":0,"observation":{}})",
       "missing field `kind`"},
      {R"({"source":"vm_driver",)" + vm_text +
           R"(,"run_sequence":0,"observation":{"kind":"vm_paused"}})",
       "unknown variant `vm_paused`, expected one of `vm_started`, `effect_emitted`, "
       "`promise_settled`, `snapshot_persisted`, `vm_stopped`"},
      {R"({"source":"vm_driver",)" + vm_text +
           R"(,"run_sequence":0,"observation":{"kind":"promise_settled","promise_state_id":1,"settlement":{"kind":"lost"}}})",
       "unknown variant `lost`, expected `resolved` or `rejected`"},
      {R"({"source":"vm_driver",)" + vm_text +
           R"(,"run_sequence":0,"observation":{"kind":"promise_settled","promise_state_id":1,"settlement":{"kind":"rejected","exception_type":"E","exception_message":3}}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"source":"vm_driver",)" + vm_text +
           R"(,"run_sequence":0,"observation":{"kind":"vm_started","workflow_name":["w"]}})",
       "invalid type: sequence, expected a string"},
      {R"({"source":"vm_driver",)" + vm_text +
           R"(,"run_sequence":0,"observation":{"kind":"vm_stopped","reason":{"kind":"step"}}})",
       "missing field `error`"},
      {R"({"source":"vm_driver",)" + vm_text +
           R"(,"run_sequence":0,"observation":{"kind":"effect_emitted","effect_number":0,"effect":{"kind":"sleep","promise_state_id":1,"duration":{"secs":1,"nanos":0},"skip_allowed":"yes"}}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"source":"vm_driver",)" + vm_text +
           R"(,"run_sequence":0,"observation":{"kind":"effect_emitted","effect_number":0,"effect":{"kind":"action_call","promise_state_id":1,"action_name":"a","module_name":5}}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"source":"vm_driver","vm_id":"nope","run_sequence":0,"observation":{"kind":"vm_started"}})",
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4"},
      {R"({"source":"vm_driver",)" + vm_text +
           R"(,"run_sequence":0,"observation":{"kind":"vm_started","kind":"vm_started"}})",
       "duplicate field `kind`"},
      {"{", "invalid JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_json_text(c.text);
    // An accepted text has no error to read, so the test must stop here before the message is
    // compared.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
  }
}

}  // namespace
}  // namespace trelvon::observability_events_payload
