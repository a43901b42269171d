/*
 * Checks how the VM's runtime state turns into MessagePack bytes and back. Small helpers build
 * frames, promise tables and whole states; the tests encode them and compare hex with expected
 * bytes, or decode handwritten blobs and compare the result or the exact error text. Three layouts
 * appear: a four-field first format without a version number, a six-field second format, and a
 * seven-field third format with a table of shared payloads. Later tests go through encode_snapshot
 * and decode_snapshot, which add to a buffer and name newer formats, and probe the nesting limit.
 * The tests share only the const codec and constants, so they can run in any order.
 */
#include <trelvon/msgpack/hex.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/vm_codec_msgpack/snapshot.hpp>
#include <trelvon/vm_runtime_core/run_limits.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace trelvon::vm_codec_msgpack {
namespace {

namespace rc = vm_runtime_core;
using msgpack::from_hex_and_text;
using msgpack::to_hex;
using vm_bytecode_core::FunctionId;
using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;
using vm_value::PromiseStateId;
using vm_value::PromiseValue;
using vm_value::ReadyValue;

const MsgPackCodec codec;

PromiseValue ready_int(std::int64_t v) {
  return PromiseValue{ReadyValue::from_int(v)};
}
PromiseValue pending(std::uint64_t id) {
  return PromiseValue::pending(PromiseStateId{id});
}

// The arguments to Frame follow the order of the encoded six-element array: func, state, regs,
// exception, handler blocks, kind. The same order gives the numeric keys 0 to 5 that the reader
// also accepts. Frames built here have no exception and no handlers, so they encode those two as
// c0 and 90.
rc::Frame frame(std::uint64_t func, std::uint64_t state, std::vector<rc::Registers::Slot> regs,
                rc::FrameKind kind = rc::TopLevel{}) {
  return rc::Frame{FunctionId{func}, StateId{state},          rc::Registers{std::move(regs)},
                   std::nullopt,     rc::ExceptionHandlers{}, kind};
}

// A failure comes back as text in angle brackets, which cannot equal a hex string, so a comparison
// with expected bytes fails and shows the encoder's message.
template <typename T>
std::string encoded(const T& v) {
  msgpack::Bytes out;
  auto ok = codec.encode(out, v);
  if (!ok) return "<" + ok.error().message() + ">";
  return to_hex(out);
}

// The spec mixes hex bytes with quoted text, which stands for its own characters. Input that
// decodes returns "<ok>", so a blob that was wrongly accepted shows up as a mismatch with the
// expected error.
template <typename T>
std::string decode_error(std::string_view spec) {
  auto r = codec.decode<T>(from_hex_and_text(spec));
  return r ? std::string{"<ok>"} : r.error().message();
}

// The first worked example: one ready TopLevel frame of function 2 at state 0, registers
// Int 5 and empty, nothing else.
rc::RuntimeState worked_state() {
  // Fields not set here keep their defaults: no promises, no selects and an effect counter of 0.
  // They encode as the trailing 00 80 92 00 80 00.
  rc::RuntimeState s;
  s.ready.push_back(frame(2, 0, {ready_int(5), std::nullopt}));
  return s;
}
// Reads as: 96 opens six fields, 02 is the format, 91 96 opens one ready frame, 02 00 are func and
// state, 92 opens two registers. After the kind come next promise id 00, the empty promise map 80,
// select states 92 00 80 and effect counter 00. The spacing matters, since the string is compared
// directly with the output of to_hex.
constexpr std::string_view worked_state_bytes =
    "96 02 91 96 02 00 92 81 a5 52 65 61 64 79 81 a3 49 6e 74 05 c0 c0 90 a8 54 6f 70 4c 65 76 "
    "65 6c 00 80 92 00 80 00";
// The same state in the first format, which earlier builds stored: [ready, promises as an array
// indexed by id, selects, effect counter].
constexpr std::string_view first_format_worked_state_bytes =
    "94 91 96 02 00 92 81 a5 52 65 61 64 79 81 a3 49 6e 74 05 c0 c0 90 a8 54 6f 70 4c 65 76 65 "
    "6c 90 92 00 80 00";

// The second: a promise one Await waiter waits on; the parked frame (function 0, state 3,
// register 0 empty, register 1 pending on promise 0, TopLevel) resumes with the value in r1.
rc::PromiseState worked_promise() {
  // Register 1 of the parked frame is pending on promise 0, and ResumeWithValue names that same
  // register, so the resumed value replaces the pending one.
  return rc::Waiting{{rc::AwaitWaiter{rc::Continuation<rc::ResumeWithValue>{
      frame(0, 3, {std::nullopt, pending(0)}), rc::ResumeWithValue{RegisterId{1}}}}}};
}
// The outer 81 a7 is a one-entry map naming the variant, 91 is one waiter, and 92 pairs the frame
// with its resume data. The final 91 01 is ResumeWithValue as a one-element array holding register
// 1.
constexpr std::string_view worked_promise_bytes =
    "81 a7 57 61 69 74 69 6e 67 91 81 a5 41 77 61 69 74 92 96 00 03 92 c0 81 a7 50 65 6e 64 69 "
    "6e 67 00 c0 90 a8 54 6f 70 4c 65 76 65 6c 91 01";

// A state with every kind of record and variant in it.
rc::RuntimeState rich_state() {
  // Values are picked to need different integer widths: -200 does not fit a signed byte, state 200
  // is past the one-byte 0 to 127 range, select id 300 needs 16 bits, and effect counter
  // 4294967296 is the first value that needs 64 bits.
  rc::RuntimeState s;
  vm_value::Dict d;
  // Keys go in as "b" then "a", so the round trip does not start from sorted insertion. By IEEE
  // rules -0.0 equals 0.0, so a sign lost while reading would show in the comparison of re-encoded
  // bytes rather than in a numeric one.
  d.insert_or_assign("b", pending(2));
  d.insert_or_assign("a", PromiseValue{ReadyValue::from_float(-0.0)});
  rc::Frame f = frame(1, 7,
                      {PromiseValue{ReadyValue::from_dict(std::move(d))}, std::nullopt,
                       PromiseValue{ReadyValue::from_list({ready_int(-200), pending(1)})}},
                      rc::FnCall{PromiseStateId{0}});
  f.exception = rc::Exception{"TypeError", PromiseValue{ReadyValue::from_string("bad")}};
  // Covers the empty forms next to the filled ones: a block without handlers, then a block whose
  // second handler has no exception names and no register.
  f.exception_handler_blocks = rc::ExceptionHandlers{
      {{},
       {vm_exception_handler::ExceptionHandler{
            StateId{200}, {"KeyError", "IndexError"}, RegisterId{3}},
        vm_exception_handler::ExceptionHandler{StateId{4}, {}, std::nullopt}}}};
  s.ready.push_back(std::move(f));
  s.ready.push_back(frame(0, 0, {}));
  // The pending values and FnCall returns in this state use promise ids 0 to 3, which match the
  // four appends to a table whose next id starts at 0. The order of these appends therefore
  // matters.
  s.promise_states.append(
      rc::Waiting{{rc::SelectWaiter{rc::SelectStateClaim{rc::SelectStateId{1},
                                                         rc::SelectArm{RegisterId{4}, StateId{9}}}},
                   rc::AwaitWaiter{rc::Continuation<rc::ResumeWithValue>{
                       frame(3, 1, {std::nullopt}), rc::ResumeWithValue{RegisterId{0}}}}}});
  s.promise_states.append(rc::Settled{rc::Resolved{PromiseValue{ReadyValue::from_bool(true)}}});
  s.promise_states.append(
      rc::Settled{rc::Rejected{rc::Exception{"ActionTimeout", PromiseValue{ReadyValue::none()}}}});
  s.promise_states.append(rc::Waiting{});
  // The select ids are given as 299 then 1, with 300 as the next id above both. Select 1 is the
  // one claimed by the SelectWaiter on the first promise.
  s.select_states = rc::SelectStates{
      rc::SelectStateId{300},
      {{rc::SelectStateId{299}, {frame(5, 5, {pending(3)}, rc::FnCall{PromiseStateId{3}}), {}}},
       {rc::SelectStateId{1}, {frame(6, 6, {}), {}}}}};
  s.effect_counter = 4294967296;
  return s;
}

// Encoding is compared as exact bytes, because stored snapshots must stay readable. The size
// checks of 38 and 46 bytes guard the constants themselves against a slip in editing.
TEST(Snapshot, WorkedExamplesByteForByte) {
  EXPECT_EQ(encoded(worked_state()), worked_state_bytes);
  EXPECT_EQ(from_hex_and_text(worked_state_bytes).size(), 38u);
  // Both layouts must decode to the same state, although encoding produces only the newer one
  // here. The first format lacks the version number and the next promise id, and holds its
  // promises in an array.
  for (auto bytes : {worked_state_bytes, first_format_worked_state_bytes}) {
    auto state = codec.decode<rc::RuntimeState>(from_hex_and_text(bytes));
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state, worked_state());
  }

  EXPECT_EQ(encoded(worked_promise()), worked_promise_bytes);
  EXPECT_EQ(from_hex_and_text(worked_promise_bytes).size(), 46u);
  auto promise = codec.decode<rc::PromiseState>(from_hex_and_text(worked_promise_bytes));
  ASSERT_TRUE(promise) << promise.error().message();
  EXPECT_EQ(*promise, worked_promise());
}

// A state whose promise table kept ids 3 (waiting) and 7 (resolved with 7) of the ten it gave.
rc::RuntimeState sparse_state() {
  // append_at leaves gaps, so ids 0 to 2, 4 to 6, 8 and 9 have no entry. The next id is set last,
  // to 10, because the highest kept id alone would only imply 8.
  rc::RuntimeState s;
  s.promise_states.append_at(PromiseStateId{3}, rc::Waiting{});
  s.promise_states.append_at(PromiseStateId{7}, rc::Settled{rc::Resolved{ready_int(7)}});
  s.promise_states.set_next_id(PromiseStateId{10});
  return s;
}

// Encodes single records and variants, so a layout change points to the piece that moved rather
// than to a whole state.
TEST(Snapshot, PiecesByteForByte) {
  struct Case {
    std::string_view what;
    std::string bytes;
    std::string_view expected;
  };
  // Id 9 is inserted before 2, and their frames have functions 0 and 1, so the expected bytes show
  // both the order and that each frame stayed with its id.
  rc::SelectStates unordered;
  // Inserted out of order: written in ascending id order.
  unordered.continuations().insert_or_assign(
      rc::SelectStateId{9}, rc::Continuation<rc::ResumeSelectArm>{frame(0, 0, {}), {}});
  unordered.continuations().insert_or_assign(
      rc::SelectStateId{2}, rc::Continuation<rc::ResumeSelectArm>{frame(1, 0, {}), {}});
  // The sparse table is encoded twice. Inside a state it is next id 0a and a map of two entries.
  // Encoded alone it is the first format's array 9a, where position is the id, so each of the
  // eight missing ids needs a filler: resolved with None.
  const Case cases[] = {
      {"FnCall ret 7", encoded(rc::FrameKind{rc::FnCall{PromiseStateId{7}}}),
       R"(81 a6 "FnCall" 91 07)"},
      {"TopLevel", encoded(rc::FrameKind{rc::TopLevel{}}), R"(a8 "TopLevel")"},
      {"select claim",
       encoded(rc::PromiseWaiter{rc::SelectWaiter{
           rc::SelectStateClaim{rc::SelectStateId{3}, rc::SelectArm{RegisterId{4}, StateId{9}}}}}),
       R"(81 a6 "Select" 92 03 92 04 09)"},
      {"Float 1.5 in a register",
       encoded(rc::Registers{{PromiseValue{ReadyValue::from_float(1.5)}}}),
       R"(91 81 a5 "Ready" 81 a5 "Float" cb 3f f8 00 00 00 00 00 00)"},
      {"empty register", encoded(rc::Registers{{std::nullopt}}), "91 c0"},
      {"resolved None", encoded(rc::PromiseState{rc::Settled{rc::Resolved{PromiseValue{}}}}),
       R"(81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready" a4 "None")"},
      {"rejected", encoded(rc::SettledPromiseState{rc::Rejected{rc::Exception{"E", pending(1)}}}),
       R"(81 a8 "Rejected" 92 a1 "E" 81 a7 "Pending" 01)"},
      {"continuations ascending", encoded(unordered),
       R"(92 00 82 02 92 96 01 00 90 c0 90 a8 "TopLevel" 90 09 92 96 00 00 90 c0 90 a8 "TopLevel" 90)"},
      {"effect counter 65536", encoded(rc::RuntimeState{{}, {}, {}, 65536, {}}),
       "96 02 90 00 80 92 00 80 ce 00 01 00 00"},
      {"promise table with dropped ids", encoded(sparse_state()),
       R"(96 02 90 0a 82 03 81 a7 "Waiting" 90 07 81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready"
          81 a3 "Int" 07 92 00 80 00)"},
      {"first format's table of the same: dropped ids resolved with None",
       encoded(sparse_state().promise_states),
       R"(9a 81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready" a4 "None"
          81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready" a4 "None"
          81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready" a4 "None"
          81 a7 "Waiting" 90
          81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready" a4 "None"
          81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready" a4 "None"
          81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready" a4 "None"
          81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready" 81 a3 "Int" 07
          81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready" a4 "None"
          81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready" a4 "None")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected text is parsed and printed again, so its quoted words, line breaks and spacing
    // do not take part in the comparison.
    EXPECT_EQ(c.bytes, to_hex(from_hex_and_text(c.expected)));
  }
}

// Goes from state to bytes to state to bytes. Comparing states shows nothing was lost that
// equality can see; comparing bytes also shows that the encoding is repeatable for a state built
// by the decoder.
TEST(Snapshot, RoundTripsEveryRecordAndVariant) {
  const auto state = rich_state();
  msgpack::Bytes out;
  ASSERT_TRUE(codec.encode(out, state));
  auto back = codec.decode<rc::RuntimeState>(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, state);
  // The same bytes again, and bytes after the blob change nothing.
  msgpack::Bytes again;
  ASSERT_TRUE(codec.encode(again, *back));
  EXPECT_EQ(again, out);
  // c1 is the reserved MessagePack marker, which the reader refuses when it meets it. Decoding
  // still succeeds here only because reading stops at the end of the state.
  again.push_back(0xc1);
  again.push_back(0x00);
  auto trailing = codec.decode<rc::RuntimeState>(again);
  ASSERT_TRUE(trailing) << trailing.error().message();
  EXPECT_EQ(*trailing, state);
}

// A table that dropped promises keeps its ids and its next id across a round trip; entries read
// out of order are put in order (a repeated id: the later stands), and the next id is above
// every id read.
TEST(Snapshot, PromiseTableKeepsItsIds) {
  auto back = decode_snapshot(codec, from_hex_and_text(encoded(sparse_state())));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sparse_state());
  // Id 4 is below the next id but has no entry, so the lookup gives null. The first format's
  // filler of a promise resolved with None must not appear here.
  EXPECT_EQ(back->promise_states.get(PromiseStateId{4}), nullptr);
  // push_waiting adds a promise and so changes the decoded state; it has to come after the
  // comparison with sparse_state.
  EXPECT_EQ(back->promise_states.push_waiting(), PromiseStateId{10});

  // The blob stores next id 5 and three entries with keys 7, 3 and 7. The reader sorts the ids to
  // 3 and 7, keeps the later Settled entry for 7, and raises the next id to 8, since 5 would let a
  // new promise collide with 7.
  auto odd = decode_snapshot(
      codec, from_hex_and_text(R"(96 02 90 05 83 07 81 a7 "Waiting" 90 03 81 a7 "Waiting" 90
                                  07 81 a7 "Settled" 81 a8 "Resolved" 81 a5 "Ready" 81 a3 "Int" 07
                                  92 00 80 00)"));
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(odd->promise_states.ids(), (std::vector<std::uint64_t>{3, 7}));
  EXPECT_TRUE(std::holds_alternative<rc::Settled>(*odd->promise_states.get(PromiseStateId{7})));
  EXPECT_EQ(odd->promise_states.next_id(), PromiseStateId{8});
  // Only 3 is waiting: the first entry for 7 said Waiting, but the later Settled one replaced it
  // and must leave no trace.
  EXPECT_EQ(odd->waiting_promise_ids(), (std::vector<PromiseStateId>{PromiseStateId{3}}));
}

// The worked state in the forms the reader accepts besides the positional one.
TEST(Snapshot, ReaderAlternatives) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
  };
  // Records may be maps keyed by field name or position, and variants may be named by text, binary
  // or index. In the second case the outer keys arrive as 3, 2, 1, 9, 0: key 9 matches none of the
  // four fields, so its value 92 01 02 is read past. In the third, 81 00 81 00 05 is Ready, then
  // Int, then 5.
  const Case cases[] = {
      {"named records",
       R"(84 a5 "ready" 91 86 a4 "func" 02 a5 "state" 00 a4 "regs" 92 81 a5 "Ready" 81 a3 "Int" 05 c0
          a9 "exception" c0 b8 "exception_handler_blocks" 90 a4 "kind" a8 "TopLevel"
          ae "promise_states" 90 ad "select_states" 82 b4 "next_select_state_id" 00 ad "continuations" 80
          ae "effect_counter" 00)"},
      {"positions as keys, any order, unknown keys skipped, exception left out",
       R"(85 03 00 02 92 00 80 01 90 09 92 01 02 00 91 85 05 a8 "TopLevel" 02 92 81 a5 "Ready" 81 a3 "Int" 05 c0
          04 90 00 02 01 00 a5 "extra" 90)"},
      {"variants by position, binary names",
       R"(94 91 96 02 00 92 81 00 81 00 05 c0 c0 90 00 90 92 00 80 00)"},
      {"binary field and variant names",
       R"(94 91 96 02 00 92 81 c4 05 "Ready" 81 c4 03 "Int" 05 c0 c0 90 c4 08 "TopLevel" 90 92 00 80 00)"},
      {"ids in wider and signed forms, Int as unsigned 64",
       R"(94 91 96 cd 00 02 d0 00 92 81 a5 "Ready" 81 a3 "Int" cf 00 00 00 00 00 00 00 05 c0 c0 90 a8 "TopLevel" 90 92 d1 00 00 80 cc 00)"},
      {"variant without content as a one-entry map to nil",
       R"(94 91 96 02 00 92 81 a5 "Ready" 81 a3 "Int" 05 c0 c0 90 81 a8 "TopLevel" c0 90 92 00 80 00)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = codec.decode<rc::RuntimeState>(from_hex_and_text(c.bytes));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, worked_state());
  }

  // ResumeSelectArm as nil; continuations out of order with a repeated key (the later wins);
  // FnCall's content as a map keyed "ret" or 0; a Float given as an integer or a 4-byte float.
  auto selects = codec.decode<rc::SelectStates>(from_hex_and_text(
      R"(92 05 83 04 92 96 00 00 90 c0 90 a8 "TopLevel" c0 01 92 96 00 00 90 c0 90 a8 "TopLevel" 90
         04 92 96 07 00 90 c0 90 81 a6 "FnCall" 81 a3 "ret" 02 90)"));
  ASSERT_TRUE(selects) << selects.error().message();
  // Three entries with keys 4, 1 and 4 leave two, with 1 first. The second entry for 4 has
  // function 7 where the first had 0, which shows which one stood.
  ASSERT_EQ(selects->continuations().size(), 2u);
  EXPECT_EQ(selects->continuations().begin()->first, rc::SelectStateId{1});
  const auto& later = selects->continuations().at(rc::SelectStateId{4}).prepared_resume_frame;
  EXPECT_EQ(later.func, FunctionId{7});
  EXPECT_EQ(later.kind, rc::FrameKind{rc::FnCall{PromiseStateId{2}}});
  // Here 81 01 selects variant 1, FnCall, and 81 00 07 gives its field 0 the value 7.
  auto kind = codec.decode<rc::FrameKind>(from_hex_and_text(R"(81 01 81 00 07)"));
  ASSERT_TRUE(kind) << kind.error().message();
  EXPECT_EQ(*kind, rc::FrameKind{rc::FnCall{PromiseStateId{7}}});
  // Inside Ready, index 1 is Float. The integer 03 becomes 3.0, and the four-byte float 3f c0 00
  // 00 is 1.5.
  auto regs = codec.decode<rc::Registers>(
      from_hex_and_text(R"(92 81 00 81 01 03 81 00 81 01 ca 3f c0 00 00)"));
  ASSERT_TRUE(regs) << regs.error().message();
  EXPECT_EQ(*regs, (rc::Registers{{PromiseValue{ReadyValue::from_float(3.0)},
                                   PromiseValue{ReadyValue::from_float(1.5)}}}));
}

// Compares full error text, so wording, expected type and the choice of which problem is reported
// first are all part of what must stay the same.
TEST(Snapshot, ReaderErrors) {
  struct Case {
    std::string_view what;
    std::string_view type;
    std::string_view bytes;
    std::string_view error;
  };
  // Too few and too many elements give different messages: a state of 3 reports its length, a
  // state of 5 only that 4 were expected. A field may be given by name or position, so "func"
  // followed by key 00 counts as a duplicate. The forged counts claim 4294967295 elements in a few
  // bytes and must end as missing input, not as an attempt to hold that many.
  const Case cases[] = {
      {"empty blob", "state", "", "IO error while reading marker: failed to fill whole buffer"},
      {"state of 3", "state", "93 90 90 92 00 80",
       "invalid length 3, expected struct RuntimeState with 4 elements"},
      {"state of 5", "state", "95 90 90 92 00 80 00 00", "array had incorrect length, expected 4"},
      {"unknown format", "state", "96 03 90 00 80 92 00 80 00",
       "invalid value: integer `3`, expected snapshot format 2"},
      {"format as text", "state", R"(96 a1 "2" 90 00 80 92 00 80 00)",
       "wrong msgpack marker FixStr(1)"},
      {"promise table as a list", "state", "96 02 90 00 90 92 00 80 00",
       "invalid type: sequence, expected a map"},
      {"promise id as text", "state", R"(96 02 90 00 81 a1 "3" 81 a7 "Waiting" 90 92 00 80 00)",
       "wrong msgpack marker FixStr(1)"},
      {"format 2 of 5", "state", "96 02 90 00 80 92 00 80",
       "IO error while reading marker: failed to fill whole buffer"},
      {"state as text", "state", R"(a1 "x")",
       R"(invalid type: string "x", expected struct RuntimeState)"},
      {"frame of 5", "state", "94 91 95 00 00 90 c0 90",
       "invalid length 5, expected struct Frame with 6 elements"},
      {"frame map without kind", "state", R"(94 91 81 a4 "func" 00)", "missing field `state`"},
      {"frame map naming func twice", "state", R"(94 91 82 a4 "func" 00 00 01)",
       "duplicate field `func`"},
      {"negative counter", "state", "94 90 90 92 00 80 ff",
       "invalid value: integer `-1`, expected u64"},
      {"unknown PromiseValue variant", "regs", R"(91 81 a5 "ready" 05)",
       "unknown variant `ready`, expected `Ready` or `Pending`"},
      {"unknown ReadyValue variant", "regs", R"(91 81 a5 "Ready" 81 a3 "Num" 05)",
       "unknown variant `Num`, expected one of `Int`, `Float`, `Bool`, `String`, `None`, `List`, "
       "`Dict`, `Exception`, `Extension`"},
      {"Extension content", "regs", R"(91 81 a5 "Ready" 81 a9 "Extension" a1 "X")",
       "unknown variant `X`, there are no variants"},
      {"ReadyValue index 9", "regs", R"(91 81 a5 "Ready" 81 09 c0)",
       "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"FrameKind index 2", "kind", "02",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"bare FnCall", "kind", R"(a6 "FnCall")",
       "invalid type: unit variant, expected struct variant"},
      {"bare Waiting", "promise", R"(a7 "Waiting")",
       "invalid type: unit variant, expected newtype variant"},
      {"enum map of two", "promise", R"(82 a7 "Waiting" 90 a7 "Settled" 90)",
       "array had incorrect length, expected 2"},
      {"TopLevel with content", "kind", R"(81 a8 "TopLevel" 00)", "wrong msgpack marker FixPos(0)"},
      {"FnCall of 2", "kind", R"(81 a6 "FnCall" 92 01 02)",
       "array had incorrect length, expected 1"},
      {"FnCall of 0", "kind", R"(81 a6 "FnCall" 90)",
       "invalid length 0, expected struct variant FrameKind::FnCall with 1 element"},
      {"ResumeSelectArm of 1", "selects", R"(92 00 81 00 92 96 00 00 90 c0 90 a8 "TopLevel" 91 00)",
       "invalid type: sequence, expected unit struct ResumeSelectArm"},
      {"ResumeWithValue of 0", "promise",
       R"(81 a7 "Waiting" 91 81 a5 "Await" 92 96 00 00 90 c0 90 a8 "TopLevel" 90)",
       "invalid length 0, expected struct ResumeWithValue with 1 element"},
      {"register id as text", "promise",
       R"(81 a7 "Waiting" 91 81 a5 "Await" 92 96 00 00 90 c0 90 a8 "TopLevel" 91 a1 "3")",
       "wrong msgpack marker FixStr(1)"},
      {"Float NaN", "regs", R"(91 81 a5 "Ready" 81 a5 "Float" cb 7f f8 00 00 00 00 00 00)",
       "Number is NaN"},
      {"Float infinite", "regs", R"(91 81 a5 "Ready" 81 a5 "Float" ca 7f 80 00 00)",
       "Number is infinite"},
      {"Int above i64", "regs", R"(91 81 a5 "Ready" 81 a3 "Int" cf 80 00 00 00 00 00 00 00)",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"text not UTF-8", "regs", R"(91 81 a5 "Ready" 81 a6 "String" a1 ff)",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"reserved marker", "state", "c1", "wrong msgpack marker Reserved"},
      {"continuations as a list", "selects", "92 00 90", "invalid type: sequence, expected a map"},
      {"select id negative", "selects", "92 00 81 ff 90",
       "invalid value: integer `-1`, expected u64"},
      {"frame as binary", "state", "94 91 c4 01 05 90 92 00 80 00",
       "invalid type: integer `5`, expected tuple struct FunctionId"},
      {"truncated inside a number", "state", "94 90 90 92 cd 01",
       "IO error while reading data: failed to fill whole buffer"},
      {"forged count", "state", "94 dd ff ff ff ff 96",
       "IO error while reading marker: failed to fill whole buffer"},
      {"forged register count", "state", "94 91 96 00 00 dd ff ff ff ff c0",
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The type column selects what to decode, and one branch runs per case. A mistyped name runs
    // none, leaves this string empty and fails the comparison.
    std::string got;
    if (c.type == "state") got = decode_error<rc::RuntimeState>(c.bytes);
    if (c.type == "regs") got = decode_error<rc::Registers>(c.bytes);
    if (c.type == "kind") got = decode_error<rc::FrameKind>(c.bytes);
    if (c.type == "promise") got = decode_error<rc::PromiseState>(c.bytes);
    if (c.type == "selects") got = decode_error<rc::SelectStates>(c.bytes);
    EXPECT_EQ(got, c.error);
  }
}

// A payload that several places of the state hold is written once, in the table of the third
// format, and referred to everywhere else (the table's later entries included); read back, those
// places share one payload again. A state where no payload is held twice is written in the second
// format, which the builds before read.
TEST(Snapshot, APayloadHeldAtSeveralPlacesIsWrittenOnce) {
  // The same ReadyValue is copied into a register and twice into the list, and the copies keep one
  // payload. That makes three holders of the text and two of the list, enough for both to enter
  // the table.
  const ReadyValue text = ReadyValue::from_string("abcdefghijklmnop");  // past the short strings
  const ReadyValue pair = ReadyValue::from_list({PromiseValue{text}, PromiseValue{text}});
  rc::RuntimeState s;
  s.ready.push_back(frame(0, 0, {PromiseValue{text}, PromiseValue{pair}, PromiseValue{pair}}));
  // The text in full, then the list holding it twice; the registers refer to both.
  constexpr std::string_view expected =
      R"(97 03 92 81 a6 "String" b0 "abcdefghijklmnop"
         81 a4 "List" 92 81 a5 "Ready" d6 01 00 00 00 00 81 a5 "Ready" d6 01 00 00 00 00
         91 96 00 00 93 81 a5 "Ready" d6 01 00 00 00 00 81 a5 "Ready" d6 01 00 00 00 01
                        81 a5 "Ready" d6 01 00 00 00 01 c0 90 a8 "TopLevel"
         00 80 92 00 80 00)";
  EXPECT_EQ(encoded(s), to_hex(from_hex_and_text(expected)));
  auto back = decode_snapshot(codec, from_hex_and_text(expected));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // Equality alone would also hold for separate copies, so identity is compared too: registers 1
  // and 2 share the list, and register 0 shares its text with the list's first element.
  const auto& regs = back->ready.front().regs.slots();
  EXPECT_EQ(regs[1]->ready().payload_identity(), regs[2]->ready().payload_identity());
  EXPECT_EQ(regs[0]->ready().payload_identity(),
            regs[1]->ready().as_list()[0].ready().payload_identity());
  EXPECT_EQ(rc::state_bytes(*back), rc::state_bytes(s));

  // Copies apart: nothing shared, the second format, each in full.
  rc::RuntimeState apart;
  apart.ready.push_back(frame(0, 0,
                              {PromiseValue{ReadyValue::from_string("abcdefghijklmnop")},
                               PromiseValue{ReadyValue::from_string("abcdefghijklmnop")}}));
  EXPECT_EQ(encoded(apart),
            to_hex(from_hex_and_text(
                R"(96 02 91 96 00 00 92 81 a5 "Ready" 81 a6 "String" b0 "abcdefghijklmnop"
                                   81 a5 "Ready" 81 a6 "String" b0 "abcdefghijklmnop"
                                   c0 90 a8 "TopLevel" 00 80 92 00 80 00)")));

  struct Case {
    std::string_view what;
    std::string_view bytes;
    std::string_view error;
  };
  // A reference must point below the number of entries already read, which rules out cycles. The
  // self-referring entry is number 0, read while no entry is complete, so even index 0 is out of
  // range.
  const Case refused[] = {
      {"a reference past the table", R"(97 03 90 91 96 00 00 91 81 a5 "Ready" d6 01 00 00 00 00
                                        c0 90 a8 "TopLevel" 00 80 92 00 80 00)",
       "invalid value: shared value 0, expected one of the 0 shared values read before it"},
      {"a table entry referring to itself", R"(97 03 91 d6 01 00 00 00 00 90 00 80 92 00 80 00)",
       "invalid value: shared value 0, expected one of the 0 shared values read before it"},
      // As every extension item was read before.
      {"a reference in the second format", R"(96 02 91 96 00 00 91 81 a5 "Ready" d6 01 00 00 00 00
                                              c0 90 a8 "TopLevel" 00 80 92 00 80 00)",
       "invalid type: newtype struct, expected variant identifier"},
      {"another extension type", R"(97 03 90 91 96 00 00 91 81 a5 "Ready" d6 02 00 00 00 00
                                    c0 90 a8 "TopLevel" 00 80 92 00 80 00)",
       "invalid type: newtype struct, expected enum ReadyValue"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto got = decode_snapshot(codec, from_hex_and_text(c.bytes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// A snapshot of a later format is named as such before any field is read, whatever its length
// or its fields: a node of this build leaves it for one that reads it. The formats this build
// knows, and damage, are read (or refused) as before.
TEST(Snapshot, ALaterFormatIsNamedAsWrittenByANewerBuild) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
    std::optional<std::uint64_t> format;  // snapshot_format_of
    std::string_view error;               // of decode_snapshot; empty: decoded
  };
  // The field count and the number must agree for known formats: six fields expect 2 and seven
  // expect 3, whereas 4 and above are named as newer at any length. The first format starts with
  // the ready array instead of a number, so the probe reports nothing although the blob decodes.
  // Format 300 is cd 01 2c, 1 * 256 + 44.
  const Case cases[] = {
      {"format 4 of six fields", "96 04 90 00 80 92 00 80 00", 4,
       "snapshot format 4 written by a newer build"},
      {"format 4 of seven fields", R"(97 04 90 90 00 80 92 00 80 00 a1 "x")", 4,
       "snapshot format 4 written by a newer build"},
      {"format 4 alone", "91 04", 4, "snapshot format 4 written by a newer build"},
      {"format 300 in an array16", "dc 00 02 cd 01 2c 90", 300,
       "snapshot format 300 written by a newer build"},
      {"format 2^40 in an array32", "dd 00 00 00 01 cf 00 00 01 00 00 00 00 00", 1ull << 40,
       "snapshot format 1099511627776 written by a newer build"},
      {"format 2", "96 02 90 00 80 92 00 80 00", 2, ""},
      {"format 3 with an empty table", "97 03 90 90 00 80 92 00 80 00", 3, ""},
      {"format 3 of six fields", "96 03 90 00 80 92 00 80 00", 3,
       "invalid value: integer `3`, expected snapshot format 2"},
      {"format 2 of seven fields", "97 02 90 90 00 80 92 00 80 00", 2,
       "invalid value: integer `2`, expected snapshot format 3"},
      {"first format", "94 90 90 92 00 80 00", std::nullopt, ""},
      {"format 1 of six fields", "96 01 90 00 80 92 00 80 00", 1,
       "invalid value: integer `1`, expected snapshot format 2"},
      {"a version cut short", "91 cd 01", std::nullopt,
       "IO error while reading data: failed to fill whole buffer"},
      {"empty array", "90", std::nullopt,
       "invalid length 0, expected struct RuntimeState with 4 elements"},
      {"empty blob", "", std::nullopt,
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto blob = from_hex_and_text(c.bytes);
    EXPECT_EQ(snapshot_format_of(blob), c.format);
    auto got = decode_snapshot(codec, blob);
    // An empty error column means the blob must decode. The loop moves on here because a
    // successful result has no error to compare.
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // The error kind must be newer_format exactly when the text says so, so callers can tell a
    // newer snapshot from a damaged one without matching strings.
    EXPECT_EQ(got.error().kind() == msgpack::DecodeErrorKind::newer_format,
              c.error.find("newer build") != std::string_view::npos);
  }
}

// Tries each proper prefix, from no bytes to all but the last. Cutting a blob anywhere must be
// reported as missing input, never as another kind of error and never as a shorter valid state.
TEST(Snapshot, EveryTruncationFailsWithEndOfInput) {
  msgpack::Bytes out;
  ASSERT_TRUE(codec.encode(out, rich_state()));
  for (std::size_t n = 0; n < out.size(); ++n) {
    auto r = codec.decode<rc::RuntimeState>(std::span(out.data(), n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind(), msgpack::DecodeErrorKind::end_of_input) << n << r.error().message();
  }
}

// Lists nested `depth` deep.
ReadyValue nested_list(std::size_t depth) {
  ReadyValue v = ReadyValue::from_list({});
  for (std::size_t k = 1; k < depth; ++k) v = ReadyValue::from_list({PromiseValue{std::move(v)}});
  return v;
}

// A list in a register of a ready frame sits at level 5 (state, ready queue, frame, registers,
// list), in a frame parked on a promise at level 7; 1023 levels are readable, 1024 are not.
TEST(Snapshot, DeepestAcceptedStateAndFirstRefused) {
  struct Case {
    std::string_view where;
    std::size_t list_depth;
    bool accepted;
  };
  // Each pair sits on both sides of the limit. In a ready frame 4 levels lie outside the list, so
  // 4 + 1019 = 1023 is accepted and 1020 is one too many. In a parked frame 6 lie outside, so 6 +
  // 1017 = 1023.
  const Case cases[] = {
      {"ready", 1019, true},
      {"ready", 1020, false},
      {"parked", 1017, true},
      {"parked", 1018, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.where, c.list_depth));
    rc::RuntimeState s;
    rc::Frame f = frame(0, 0, {PromiseValue{nested_list(c.list_depth)}});
    if (c.where == "ready") {
      s.ready.push_back(std::move(f));
    } else {
      s.promise_states.append(rc::Waiting{{rc::AwaitWaiter{rc::Continuation<rc::ResumeWithValue>{
          std::move(f), rc::ResumeWithValue{RegisterId{0}}}}}});
    }
    // The previous snapshot in the buffer survives a refusal untouched.
    msgpack::Bytes out = from_hex_and_text(worked_state_bytes);
    const std::size_t before = out.size();
    auto ok = encode_snapshot(codec, out, s);
    if (c.accepted) {
      ASSERT_TRUE(ok) << ok.error().message();
      // encode_snapshot adds to the buffer, so the new snapshot begins at the old size, 38 bytes
      // in. Decoding from the start would read the earlier one instead.
      const std::span<const std::uint8_t> written(out.data() + before, out.size() - before);
      auto back = decode_snapshot(codec, written);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, s);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error(), msgpack::EncodeError::depth_limit());
      // The encoder may find the depth problem after it has begun to write, so the whole buffer is
      // compared: no partial snapshot may remain behind the old one.
      EXPECT_EQ(to_hex(out), to_hex(from_hex_and_text(worked_state_bytes)));
    }
  }
}

// The deepest snapshot the budget admits is written, read back and dropped on a thread with the
// stack the decoding threads are documented to need.
TEST(Snapshot, DeepestStateFitsTheDecodeStack) {
  rc::RuntimeState state;
  state.promise_states.append(rc::Waiting{{rc::AwaitWaiter{rc::Continuation<rc::ResumeWithValue>{
      frame(0, 0, {PromiseValue{nested_list(1017)}}), rc::ResumeWithValue{RegisterId{0}}}}}});
  std::size_t stack = msgpack::min_decode_stack_bytes;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer makes stack frames larger, so the documented minimum would not be a fair
  // measure in such a build.
  stack *= 4;
#endif
  bool round_tripped = false;
  // The lambda uses the locals by reference, so join must come before they go out of scope. The
  // decoded state is destroyed inside the lambda, which puts its nested destructors on the small
  // stack as well.
  auto thread = task_kit::Thread::spawn({"snapshot", stack}, [&] {
    msgpack::Bytes out;
    if (!encode_snapshot(codec, out, state)) return;
    auto back = decode_snapshot(codec, out);
    round_tripped = back && *back == state;
  });
  ASSERT_TRUE(thread);
  thread->join();
  // Read only after join, so the thread's write is visible. The flag starts false, which turns a
  // failed encode or decode into a test failure.
  EXPECT_TRUE(round_tripped);
}

// Shows that the reader enforces the limit on its own and does not rely on the writer having
// refused: 4 outer levels and 1020 lists make 1024, one past the readable 1023.
TEST(Snapshot, ReaderRefusesTheFirstLevelPastItsBudget) {
  // The blob a writer without the check would have produced: 1020 lists in a ready register.
  msgpack::Bytes value;
  msgpack::Writer unchecked{value, 4096};
  msgpack::write(unchecked, PromiseValue{nested_list(1020)});
  // The raised limit of 4096 lets the writer produce what encode_snapshot would refuse. The error
  // is kept on the writer, so it is checked before the bytes are used.
  ASSERT_FALSE(unchecked.error());
  // The state is put together by hand in the first format: this head opens four fields, one frame
  // and one register, the nested value follows, and the tail closes the frame and adds empty
  // promises, empty selects and counter 0.
  msgpack::Bytes snapshot = from_hex_and_text("94 91 96 00 00 91");
  snapshot.insert(snapshot.end(), value.begin(), value.end());
  const auto tail = from_hex_and_text(R"(c0 90 a8 "TopLevel" 90 92 00 80 00)");
  snapshot.insert(snapshot.end(), tail.begin(), tail.end());
  auto r = decode_snapshot(codec, snapshot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "depth limit exceeded");
  // Budget 4096 reads it: the blob is otherwise well formed.
  msgpack::Reader wide{snapshot, 4096};
  EXPECT_TRUE(msgpack::read<rc::RuntimeState>(wide));
}

// 70000 is above 65535, the most a 16-bit count can hold, so these containers need 32-bit headers.
TEST(Snapshot, LargeStateRoundTrips) {
  // Containers past the 16-bit headers: 70000 registers, 70000 promises, 70000 selects.
  rc::RuntimeState s;
  std::vector<rc::Registers::Slot> regs(70000);
  // Fills every third register and leaves the others empty, so values and nil markers alternate
  // through the large array.
  for (std::size_t k = 0; k < regs.size(); k += 3)
    regs[k] = ready_int(static_cast<std::int64_t>(k));
  s.ready.push_back(frame(0, 0, std::move(regs)));
  for (std::uint64_t k = 0; k < 70000; ++k) {
    // Lengths run from 0 to 299, which crosses the string header sizes that change after 31 and
    // after 255 bytes.
    s.promise_states.append(rc::Settled{
        rc::Resolved{PromiseValue{ReadyValue::from_string(std::string(k % 300, 'x'))}}});
    s.select_states.continuations().insert_or_assign(
        rc::SelectStateId{k}, rc::Continuation<rc::ResumeSelectArm>{frame(k, k, {}), {}});
  }
  // Inserting through continuations() bypasses the next id, so the object is rebuilt with 70000,
  // one above the largest id used. The map is moved into the new object before that is assigned
  // over the old one.
  s.select_states =
      rc::SelectStates{rc::SelectStateId{70000}, std::move(s.select_states.continuations())};
  msgpack::Bytes out;
  ASSERT_TRUE(encode_snapshot(codec, out, s));
  // dd is the 32-bit array header of the registers. 96 02 also shows the second format: many equal
  // strings, but none sharing a payload.
  EXPECT_EQ(to_hex(msgpack::Bytes(out.begin(), out.begin() + 8)), "96 02 91 96 00 00 dd 00");
  auto back = decode_snapshot(codec, out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace trelvon::vm_codec_msgpack
