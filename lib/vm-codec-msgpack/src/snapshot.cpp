/*
 * Turns a RuntimeState into its msgpack form and back. Writing first walks the state for payloads
 * held at several places, and what it finds picks the format: six fields without a table of shared
 * values, seven with one. Reading picks the record by its first marker, gathers the newer formats
 * in a staging struct and moves the fields into the state. The shared table is attached to the
 * reader or writer while the later fields pass, so it has to come before them and be detached at
 * the end. Records are written by hand but read through constexpr field tables, so the two must
 * change together.
 */
#include <trelvon/vm_codec_msgpack/snapshot.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace trelvon::msgpack {

namespace rc = vm_runtime_core;

namespace {

// Expands to a declaration and an if, so it cannot be the unbraced body of another statement. The
// variable stays a wrapper: later code reads the value as *var. The enclosing function must return
// an expected type that can take the same error.
#define TRY_ASSIGN(var, expr) \
  auto var = (expr);          \
  if (!var) return tl::unexpected(std::move(var.error()))

// Reads an enumeration value by its table of variants.
template <const auto& Variants>
auto read_variants(Reader& r) {
  // Both tables are built at compile time, once for each variant table. Variants is a reference
  // template argument, so the table it names must have static storage, as the namespace-scope
  // arrays below do.
  static constexpr auto names = variant_names(Variants);
  static constexpr NameSet set = make_name_set(names);
  return read_enum(r, Variants, set);
}

// A variant whose content is the single field of a wrapper record (Waiting holds the waiter
// list, Resolved the value, ...): the stored form is the field's own form.
template <typename Enum, typename Wrapper, typename Inner>
constexpr VariantDesc<Enum> wrapped_variant(std::string_view name) {
  // The content is built from the inside out: for Waiting, the waiter list is read, put in a
  // Waiting, and that in a PromiseState. The lambda captures nothing; the types it needs come from
  // the template arguments.
  return {name, Shape::newtype, [](Reader& r) -> Result<Enum> {
            auto inner = Codec<Inner>::read(r);
            if (!inner) return tl::unexpected(std::move(inner.error()));
            return Enum{Wrapper{std::move(*inner)}};
          }};
}

// The fields of SelectStates, read before the record is built.
struct SelectStatesFields {
  // SelectStates takes both values in its constructor, while the record reader assigns through
  // member pointers. Codec<SelectStates>::read therefore fills this struct first and then passes
  // both members on.
  rc::SelectStateId next_select_state_id;
  std::map<rc::SelectStateId, rc::Continuation<rc::ResumeSelectArm>> continuations;
};

using Continuations = std::map<rc::SelectStateId, rc::Continuation<rc::ResumeSelectArm>>;

// The continuations map: ids in any order, a repeated id replaces the earlier entry.
Result<Continuations> read_continuations(Reader& r) {
  TRY_ASSIGN(head, r.read_head());
  if (head->kind != ItemKind::map) return tl::unexpected(reject(r, *head, "a map"));
  // Counts one level against the nesting budget and fails once it is used up. The matching leave()
  // must run before the next sibling is read, or that sibling would count as nested deeper than it
  // is.
  if (auto lvl = r.enter(); !lvl) return tl::unexpected(std::move(lvl.error()));
  Continuations out;
  for (std::uint32_t k = 0; k < head->len; ++k) {
    TRY_ASSIGN(id, Codec<rc::SelectStateId>::read(r));
    TRY_ASSIGN(cont, Codec<rc::Continuation<rc::ResumeSelectArm>>::read(r));
    // A plain insert would keep the first entry of a repeated id; this keeps the last. Ids 4, 2, 4
    // leave two entries, with the second continuation read for 4.
    out.insert_or_assign(*id, std::move(*cont));
  }
  r.leave();
  return out;
}

// The ready queue: an array of frames, front first.
Result<rc::RingQueue<rc::Frame>> read_ready(Reader& r) {
  TRY_ASSIGN(head, r.read_head());
  rc::RingQueue<rc::Frame> out;
  if (head->kind == ItemKind::array) {
    if (auto lvl = r.enter(); !lvl) return tl::unexpected(std::move(lvl.error()));
    for (std::uint32_t k = 0; k < head->len; ++k) {
      TRY_ASSIGN(frame, Codec<rc::Frame>::read(r));
      out.push_back(std::move(*frame));
    }
    r.leave();
    return out;
  }
  if (head->kind == ItemKind::bin) {
    // Binary data is a sequence of bytes, and no byte is a frame.
    if (!head->bytes.empty()) {
      // Frame's from_byte has no success path, so taking error() from its result is valid for
      // whatever byte comes first.
      return tl::unexpected(
          Codec<rc::Frame>::from_byte(static_cast<std::uint8_t>(head->bytes[0])).error());
    }
    // Empty binary data is accepted as an empty queue, the same as an empty array.
    return out;
  }
  return tl::unexpected(reject(r, *head, "a sequence"));
}

// Reads a field into a member through a codec other than the member's own type.
template <auto Member, typename Read>
constexpr FieldDesc<typename detail::member_traits<decltype(Member)>::owner> field_with(
    std::string_view name, Read) {
  using T = typename detail::member_traits<decltype(Member)>::owner;
  // The false says that the field may not be left out, and the null stands where
  // pending_exception_field has its writer: such fields are only read through the table. The Read
  // argument serves to deduce its type; the lambda makes a fresh one, so it must be stateless and
  // default constructible.
  return FieldDesc<T>{
      name,
      false,
      nullptr,
      [](Reader& r, T& obj) -> Result<void> {
        auto v = Read{}(r);
        if (!v) return tl::unexpected(std::move(v.error()));
        obj.*Member = std::move(*v);
        return {};
      },
      [](std::uint8_t b, T&) -> Result<void> {
        return tl::unexpected(reject_byte(b, "a sequence"));
      },
  };
}

// Gives read_ready a type of its own, which is what field_with needs to call it from a lambda
// without captures.
struct ReadReady {
  Result<rc::RingQueue<rc::Frame>> operator()(Reader& r) const { return read_ready(r); }
};

// The promise table of the current format, as two fields of the state: the next id, then the
// kept entries as a map {id: PromiseState, ...}, ids ascending (at the level the first format's
// array had, so that nothing stored nests deeper than it did). Read back in any id order: the
// entries are put in id order, a repeated id replaces the earlier entry, and the next id is
// above every id read.
void write_promise_table(Writer& w, const rc::PromiseStates& p) {
  // Emits two fields of the enclosing record, so the caller's array header has to count both. With
  // next id 5 and kept ids 1 and 4 the bytes are 05 82 01, the state of 1, 04, the state of 4.
  w.uint(p.next_id().value);
  w.map_header(p.entries());
  for (std::size_t k = 0; k < p.entries(); ++k) {
    // ids() and states() run in parallel: index k names the same promise in both.
    w.uint(p.ids()[k]);
    Codec<rc::PromiseState>::write(w, p.states()[k]);
  }
}

// Collects the entries as pairs in reading order, sorts them only when needed, then appends them
// by ascending id. The next id is not known here; Codec<RuntimeState>::read sets it from the field
// before this one.
Result<rc::PromiseStates> read_promise_table(Reader& r) {
  TRY_ASSIGN(head, r.read_head());
  if (head->kind != ItemKind::map) return tl::unexpected(reject(r, *head, "a map"));
  if (auto lvl = r.enter(); !lvl) return tl::unexpected(std::move(lvl.error()));
  std::vector<std::pair<std::uint64_t, rc::PromiseState>> entries;
  // The length comes from the blob, so the reservation is capped at about 1 MiB of entries,
  // whatever the header claims. A longer table still reads in full, with the vector growing as
  // entries arrive.
  entries.reserve(std::min<std::size_t>(head->len, (1 << 20) / sizeof(entries[0])));
  bool ascending = true;
  for (std::uint32_t k = 0; k < head->len; ++k) {
    TRY_ASSIGN(id, Codec<rc::PromiseStateId>::read(r));
    TRY_ASSIGN(state, Codec<rc::PromiseState>::read(r));
    // The comparison is strict, so a repeated id also clears the flag. Tables written in ascending
    // order skip the sort.
    ascending = ascending && (entries.empty() || entries.back().first < id->value);
    entries.emplace_back(id->value, std::move(*state));
  }
  r.leave();
  if (!ascending) {
    // Stability keeps equal ids in the order they were read, which the loop below relies on to
    // keep the last. Ids 3, 1, 3 become 1, 3, 3; the first 3 is skipped and the second one
    // appended.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  rc::PromiseStates out;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // Of a repeated id, the last one read stands.
    if (k + 1 < entries.size() && entries[k + 1].first == entries[k].first) continue;
    out.append_at(rc::PromiseStateId{entries[k].first}, std::move(entries[k].second));
  }
  return out;
}

struct ReadPromiseTable {
  Result<rc::PromiseStates> operator()(Reader& r) const { return read_promise_table(r); }
};

// The stored form's version, first of the record from the second format on. The first format
// (a record of four fields: ready, promise_states as an array indexed by id, select_states,
// effect_counter) is read as it always was.
constexpr std::uint64_t snapshot_format = vm_codec_msgpack::newest_snapshot_format;
// The format written when no payload is held at several places of the state: the third without
// its table of shared values, readable by the builds before it.
constexpr std::uint64_t unshared_snapshot_format = 2;

// Staging record of the second format. It exists because next_promise_id is a separate stored
// field that belongs inside promise_states once everything is read; format is only checked on the
// way in.
struct RuntimeStateV2 {
  std::uint64_t format = 0;
  rc::RingQueue<rc::Frame> ready;
  std::uint64_t next_promise_id = 0;
  rc::PromiseStates promise_states;
  rc::SelectStates select_states;
  std::uint64_t effect_counter = 0;
};

// Refuses every version but its own. An array of six led by 3 fails here, with the message naming
// integer 3 and snapshot format 2 as the expected value.
template <std::uint64_t Format>
struct ReadFormat {
  Result<std::uint64_t> operator()(Reader& r) const {
    TRY_ASSIGN(v, Codec<std::uint64_t>::read(r));
    if (*v != Format) {
      return tl::unexpected(DecodeError::invalid_value(
          "integer `" + std::to_string(*v) + "`", "snapshot format " + std::to_string(Format)));
    }
    return *v;
  }
};
struct ReadContinuations {
  Result<Continuations> operator()(Reader& r) const { return read_continuations(r); }
};

constexpr RecordText runtime_state_text{"struct RuntimeState",
                                        "struct RuntimeState with 4 elements"};
// The first format is read straight into a RuntimeState, since its promise table is an array that
// carries no separate next id. Order matters: a field's index is its place in the array and also
// its key in the map form.
constexpr std::array runtime_state_fields{
    field_with<&rc::RuntimeState::ready>("ready", ReadReady{}),
    field<&rc::RuntimeState::promise_states>("promise_states"),
    field<&rc::RuntimeState::select_states>("select_states"),
    field<&rc::RuntimeState::effect_counter>("effect_counter"),
};

constexpr RecordText runtime_state_v2_text{"struct RuntimeState",
                                           "struct RuntimeState with 6 elements"};
// The order must match what Codec<RuntimeState>::write emits. next_promise_id stands directly
// before promise_states because write_promise_table writes the two together.
constexpr std::array runtime_state_v2_fields{
    field_with<&RuntimeStateV2::format>("format", ReadFormat<unshared_snapshot_format>{}),
    field_with<&RuntimeStateV2::ready>("ready", ReadReady{}),
    field<&RuntimeStateV2::next_promise_id>("next_promise_id"),
    field_with<&RuntimeStateV2::promise_states>("promise_states", ReadPromiseTable{}),
    field<&RuntimeStateV2::select_states>("select_states"),
    field<&RuntimeStateV2::effect_counter>("effect_counter"),
};

// The third format: the second with the table of shared values after the version. The table is
// read first, so that the references of every later field (and of later entries of the table)
// find their values.
struct RuntimeStateV3 {
  std::uint64_t format = 0;
  // On the heap because the reader keeps a plain pointer to the table while later fields are read.
  // Moving this struct then leaves the table's address unchanged.
  std::unique_ptr<vm_value::SharedPayloads> shared;
  rc::RingQueue<rc::Frame> ready;
  std::uint64_t next_promise_id = 0;
  rc::PromiseStates promise_states;
  rc::SelectStates select_states;
  std::uint64_t effect_counter = 0;
};

// Reads the table of shared values and gives it to the reader for the fields after it.
Result<void> read_shared_values(Reader& r, RuntimeStateV3& out) {
  TRY_ASSIGN(head, r.read_head());
  if (head->kind != ItemKind::array) return tl::unexpected(reject(r, *head, "a sequence"));
  if (auto lvl = r.enter(); !lvl) return tl::unexpected(std::move(lvl.error()));
  out.shared = std::make_unique<vm_value::SharedPayloads>();
  // The table is attached while still empty, so that an entry can already refer to the entries
  // before it.
  r.set_shared_parts(out.shared.get());
  for (std::uint32_t k = 0; k < head->len; ++k) {
    TRY_ASSIGN(value, Codec<rc::ReadyValue>::read(r));
    // Added only after it is read in full, so entry k can find positions 0 to k - 1 and never
    // itself. A list at position 0 may thus be referred to by a dict at position 1.
    out.shared->add(std::move(*value));
  }
  r.leave();
  return {};
}

// Spelled out instead of made with field_with, which only stores a returned value: this reader
// must place the table in the struct first and attach it to the reader before the entries are
// read.
constexpr FieldDesc<RuntimeStateV3> shared_values_field{
    "shared",
    false,
    nullptr,
    [](Reader& r, RuntimeStateV3& s) -> Result<void> { return read_shared_values(r, s); },
    [](std::uint8_t b, RuntimeStateV3&) -> Result<void> {
      return tl::unexpected(reject_byte(b, "a sequence"));
    },
};

constexpr RecordText runtime_state_v3_text{"struct RuntimeState",
                                           "struct RuntimeState with 7 elements"};
// The shared field has to stay ahead of ready and the other fields that hold values; a reference
// met before the table is attached would have nothing to look up.
constexpr std::array runtime_state_v3_fields{
    field_with<&RuntimeStateV3::format>("format", ReadFormat<snapshot_format>{}),
    shared_values_field,
    field_with<&RuntimeStateV3::ready>("ready", ReadReady{}),
    field<&RuntimeStateV3::next_promise_id>("next_promise_id"),
    field_with<&RuntimeStateV3::promise_states>("promise_states", ReadPromiseTable{}),
    field<&RuntimeStateV3::select_states>("select_states"),
    field<&RuntimeStateV3::effect_counter>("effect_counter"),
};

// The payloads that several places of the state hold, each listed once, after every listed
// payload it holds (so that a table entry refers only to entries before it). A payload held once
// is walked for what it holds, and a shared one only where it is first met.
class SharedListing {
 public:
  // Walks the values a frame holds: the filled register slots and the pending exception, if there
  // is one. Empty slots are skipped.
  void frame(const rc::Frame& f) {
    for (const auto& slot : f.regs.slots()) {
      if (slot) value(*slot);
    }
    if (f.exception) exception(*f.exception);
  }

  // Visits ready frames, promises, and select continuations. A kind of state that gains a new
  // place for values needs a step here, or sharing through that place is not counted and the
  // payload may be written in full more than once.
  void state(const rc::RuntimeState& s) {
    for (const auto& f : s.ready) frame(f);
    for (const auto& p : s.promise_states.states()) {
      if (const auto* w = std::get_if<rc::Waiting>(&p)) {
        for (const auto& waiter : w->waiters) {
          // Only an await waiter carries a frame. A select waiter holds just an id and an arm, and
          // its continuation is met in the select states below.
          if (const auto* a = std::get_if<rc::AwaitWaiter>(&waiter)) {
            frame(a->continuation.prepared_resume_frame);
          }
        }
        continue;
      }
      const auto& settled = std::get<rc::Settled>(p).settled;
      if (const auto* resolved = std::get_if<rc::Resolved>(&settled)) {
        value(resolved->value);
      } else {
        exception(std::get<rc::Rejected>(settled).exception.get());
      }
    }
    for (const auto& [id, continuation] : s.select_states.continuations()) {
      frame(continuation.prepared_resume_frame);
    }
  }

  // The payloads met more than once, in the order they are to be written.
  std::vector<const rc::ReadyValue*> repeated() const {
    // Keeps the payloads counted at least twice, in the order of order_. One counted once is left
    // out and written in full at its single place. The result holds addresses, not copies, so the
    // walked state must stay alive and unchanged while it is used.
    std::vector<const rc::ReadyValue*> out;
    for (const auto* v : order_) {
      if (seen_.at(v->payload_identity()) > 1) out.push_back(v);
    }
    return out;
  }

 private:
  void value(const rc::PromiseValue& v) {
    // A value that is not ready has no payload to walk, so it adds nothing to the counts.
    if (v.is_ready()) ready(v.ready());
  }
  void exception(const rc::Exception& e) { value(e.details); }
  void ready(const rc::ReadyValue& v) {
    // Contents are walked on the first visit only, because they will be stored only once, inside
    // the table entry. For a list in two registers that holds a shared string, the list is counted
    // twice and the string once: only the list is listed, and the string is written in full within
    // it.
    const bool shared = v.shares_payload();
    if (shared && ++seen_[v.payload_identity()] > 1) return;
    switch (v.kind()) {
      case rc::ReadyValue::Kind::List:
        for (const auto& e : v.as_list()) value(e);
        break;
      case rc::ReadyValue::Kind::Dict:
        for (const auto& e : v.as_dict().entries()) value(e.value);
        break;
      case rc::ReadyValue::Kind::Exception:
        exception(v.as_exception());
        break;
      // The other kinds hold no nested values. A string still gets counted above and listed below
      // when its payload is shared.
      default:
        break;
    }
    // Pushed after the contents, so inner payloads come first. This gives the table its rule that
    // an entry refers only to earlier positions.
    if (shared) order_.push_back(&v);
  }

  // Number of times each shared payload was met, keyed by its identity and not by its content: two
  // equal lists with separate payloads are counted apart.
  std::unordered_map<const void*, std::uint32_t> seen_;
  // Each shared payload once, at the place where it was first met, inner ones before those that
  // hold them.
  std::vector<const rc::ReadyValue*> order_;
};

constexpr RecordText frame_text{"struct Frame", "struct Frame with 6 elements"};

// The frame's pending exception, stored as an optional exception: nil when none is pending.
void write_pending_exception(Writer& w, const rc::PendingException& e) {
  // The frame's array has a fixed length, so the absence of an exception still takes one element.
  if (e) {
    Codec<rc::Exception>::write(w, *e);
  } else {
    w.nil();
  }
}

// Takes the reading as a callable, so that the stream path and the single-byte path share the same
// error handling and assignment.
template <typename Read>
Result<void> assign_pending_exception(Read read, rc::Frame& f) {
  auto v = read();
  if (!v) return tl::unexpected(std::move(v.error()));
  f.exception = std::move(*v);
  return {};
}

// The true lets a frame stored as a map omit this field. The descriptor is written out because the
// value is read as an optional Exception, which is not the member's own type.
constexpr FieldDesc<rc::Frame> pending_exception_field{
    "exception",
    true,
    [](Writer& w, const rc::Frame& f) { write_pending_exception(w, f.exception); },
    [](Reader& r, rc::Frame& f) -> Result<void> {
      return assign_pending_exception([&r] { return Codec<std::optional<rc::Exception>>::read(r); },
                                      f);
    },
    [](std::uint8_t b, rc::Frame& f) -> Result<void> {
      return assign_pending_exception(
          [b] { return Codec<std::optional<rc::Exception>>::from_byte(b); }, f);
    },
};

// The index of an entry is its position in the stored array. Codec<Frame>::write emits the same
// six fields by hand, so a change of order or count has to be made in both places.
constexpr std::array frame_fields{
    field<&rc::Frame::func>("func"),
    field<&rc::Frame::state>("state"),
    field<&rc::Frame::regs>("regs"),
    pending_exception_field,
    field<&rc::Frame::exception_handler_blocks>("exception_handler_blocks"),
    field<&rc::Frame::kind>("kind"),
};

constexpr RecordText fn_call_text{"struct variant FrameKind::FnCall",
                                  "struct variant FrameKind::FnCall with 1 element"};
constexpr std::array fn_call_fields{field<&rc::FnCall::ret>("ret")};

// The index is the position a reader accepts in place of the name: 0 is TopLevel, 1 is FnCall.
// Swapping entries would change the meaning of blobs that use positions, though not of those
// written here, which use names.
constexpr std::array<VariantDesc<rc::FrameKind>, 2> frame_kind_variants{
    unit_variant<rc::FrameKind, rc::TopLevel>("TopLevel"),
    record_variant<rc::FrameKind, rc::FnCall>("FnCall"),
};

constexpr std::array<VariantDesc<rc::PromiseState>, 2> promise_state_variants{
    wrapped_variant<rc::PromiseState, rc::Waiting, std::vector<rc::PromiseWaiter>>("Waiting"),
    wrapped_variant<rc::PromiseState, rc::Settled, rc::SettledPromiseState>("Settled"),
};

constexpr std::array<VariantDesc<rc::SettledPromiseState>, 2> settled_variants{
    wrapped_variant<rc::SettledPromiseState, rc::Resolved, rc::PromiseValue>("Resolved"),
    wrapped_variant<rc::SettledPromiseState, rc::Rejected, rc::Exception>("Rejected"),
};

// An await waiter stores its whole continuation; a select waiter stores a claim whose id leads to
// the continuation kept in SelectStates.
constexpr std::array<VariantDesc<rc::PromiseWaiter>, 2> waiter_variants{
    wrapped_variant<rc::PromiseWaiter, rc::AwaitWaiter, rc::Continuation<rc::ResumeWithValue>>(
        "Await"),
    wrapped_variant<rc::PromiseWaiter, rc::SelectWaiter, rc::SelectStateClaim>("Select"),
};

template <typename R>
constexpr RecordText continuation_text{"struct Continuation",
                                       "struct Continuation with 2 elements"};
// One table for each resumer type, since the member pointers belong to different Continuation
// instantiations. Both codecs below choose theirs by naming R.
template <typename R>
constexpr std::array continuation_fields{
    field<&rc::Continuation<R>::prepared_resume_frame>("prepared_resume_frame"),
    field<&rc::Continuation<R>::resumer>("resumer"),
};

constexpr RecordText resume_with_value_text{"struct ResumeWithValue",
                                            "struct ResumeWithValue with 1 element"};
constexpr std::array resume_with_value_fields{field<&rc::ResumeWithValue::dst>("dst")};

constexpr RecordText select_states_text{"struct SelectStates",
                                        "struct SelectStates with 2 elements"};
constexpr std::array select_states_fields{
    field<&SelectStatesFields::next_select_state_id>("next_select_state_id"),
    field_with<&SelectStatesFields::continuations>("continuations", ReadContinuations{}),
};

constexpr RecordText claim_text{"struct SelectStateClaim",
                                "struct SelectStateClaim with 2 elements"};
constexpr std::array claim_fields{
    field<&rc::SelectStateClaim::select_state_id>("select_state_id"),
    field<&rc::SelectStateClaim::arm>("arm"),
};

constexpr RecordText select_arm_text{"struct SelectArm", "struct SelectArm with 2 elements"};
constexpr std::array select_arm_fields{
    field<&rc::SelectArm::dst>("dst"),
    field<&rc::SelectArm::resume>("resume"),
};

constexpr std::string_view resume_select_arm_expecting = "unit struct ResumeSelectArm";

}  // namespace

// ---- RuntimeState ----

void Codec<rc::RuntimeState>::write(Writer& w, const rc::RuntimeState& s) {
  // The walk has to finish before the first byte is written, because the array length and version
  // depend on it. Without repeated payloads the output begins 96 02; with two it begins 97 03 92
  // and the two payloads follow.
  SharedListing listing;
  listing.state(s);
  const auto repeated = listing.repeated();
  // Remembered so that it can be put back at the end: shared is a local object, and the writer
  // must not keep pointing to it after the return.
  SharedParts* outer = w.shared_parts();
  vm_value::SharedPayloads shared;
  if (repeated.empty()) {
    w.array_header(6);
    w.uint(unshared_snapshot_format);
  } else {
    w.array_header(7);
    w.uint(snapshot_format);
    w.set_shared_parts(&shared);
    w.array_header(repeated.size());
    // Each in full, then listed: what later entries and fields hold of it is a reference.
    for (const auto* v : repeated) {
      // Listing the value first would make it come out as a reference to its own position, and its
      // content would be stored nowhere.
      Codec<rc::ReadyValue>::write(w, *v);
      shared.list(*v);
    }
  }
  // From here both formats are alike. The table writer supplies two fields, which gives 6 in all
  // with the version, and 7 with the shared table.
  w.array_header(s.ready.size());
  for (const auto& frame : s.ready) Codec<rc::Frame>::write(w, frame);
  write_promise_table(w, s.promise_states);
  Codec<rc::SelectStates>::write(w, s.select_states);
  w.uint(s.effect_counter);
  w.set_shared_parts(outer);
}
Result<rc::RuntimeState> Codec<rc::RuntimeState>::read(Reader& r) {
  // An array of six is the current format, led by its version; anything else is read as the
  // first format (an array of four, or the record as a map).
  TRY_ASSIGN(marker, r.peek_marker());
  // 0x97 is the one-byte header of an array of seven. The marker is only peeked, so read_record
  // still meets the header itself. An array of seven with a longer header does not match and goes
  // to the first format's reader.
  if (*marker == 0x97) {
    SharedParts* outer = r.shared_parts();
    auto v3 = read_record(r, runtime_state_v3_text, runtime_state_v3_fields);
    // Restored before the result is looked at: a failed read has already destroyed the staging
    // struct and its table, and the reader must not keep the pointer on either path.
    r.set_shared_parts(outer);
    if (!v3) return tl::unexpected(std::move(v3.error()));
    rc::RuntimeState out;
    out.ready = std::move(v3->ready);
    out.promise_states = std::move(v3->promise_states);
    // Set after the assignment above, which replaces the whole table. With entries 1 and 4 and a
    // next id of 9, ids 5 to 8 stay recorded as given and dropped.
    out.promise_states.set_next_id(rc::PromiseStateId{v3->next_promise_id});
    out.select_states = std::move(v3->select_states);
    out.effect_counter = v3->effect_counter;
    return out;
  }
  if (*marker != 0x96) return read_record(r, runtime_state_text, runtime_state_fields);
  TRY_ASSIGN(v2, read_record(r, runtime_state_v2_text, runtime_state_v2_fields));
  rc::RuntimeState out;
  out.ready = std::move(v2->ready);
  out.promise_states = std::move(v2->promise_states);
  out.promise_states.set_next_id(rc::PromiseStateId{v2->next_promise_id});
  out.select_states = std::move(v2->select_states);
  out.effect_counter = v2->effect_counter;
  return out;
}
// Called when a byte of binary data is offered where this type is expected. No single byte can be
// a record, so this and the other from_byte functions in this file always fail, each naming what
// was expected.
Result<rc::RuntimeState> Codec<rc::RuntimeState>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, runtime_state_text.expecting));
}

// ---- Frame ----

void Codec<rc::Frame>::write(Writer& w, const rc::Frame& f) {
  w.array_header(6);
  w.uint(f.func.value);
  w.uint(f.state.value);
  Codec<rc::Registers>::write(w, f.regs);
  write_pending_exception(w, f.exception);
  Codec<rc::ExceptionHandlers>::write(w, f.exception_handler_blocks);
  Codec<rc::FrameKind>::write(w, f.kind);
}
Result<rc::Frame> Codec<rc::Frame>::read(Reader& r) {
  return read_record(r, frame_text, frame_fields);
}
Result<rc::Frame> Codec<rc::Frame>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, frame_text.expecting));
}

// ---- FrameKind ----

void Codec<rc::FrameKind>::write(Writer& w, const rc::FrameKind& k) {
  // With ret 2 the call is stored as 81 a6 "FnCall" 91 02, while TopLevel is the bare name. The
  // else branch takes whatever is not a FnCall, so a third alternative would be written as
  // TopLevel without any error.
  if (const auto* call = std::get_if<rc::FnCall>(&k)) {
    w.variant_header("FnCall");
    Codec<rc::FnCall>::write(w, *call);
  } else {
    w.unit_variant("TopLevel");
  }
}
Result<rc::FrameKind> Codec<rc::FrameKind>::read(Reader& r) {
  return read_variants<frame_kind_variants>(r);
}
Result<rc::FrameKind> Codec<rc::FrameKind>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, "enum FrameKind"));
}

void Codec<rc::FnCall>::write(Writer& w, const rc::FnCall& c) {
  w.array_header(1);
  w.uint(c.ret.value);
}
Result<rc::FnCall> Codec<rc::FnCall>::read(Reader& r) {
  return read_record(r, fn_call_text, fn_call_fields);
}
Result<rc::FnCall> Codec<rc::FnCall>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, fn_call_text.expecting));
}

// ---- single-field wrappers: their content ----

void Codec<rc::Registers>::write(Writer& w, const rc::Registers& regs) {
  // No record array is put around the slots; adding one would change the stored form of each
  // frame.
  Codec<std::vector<rc::Registers::Slot>>::write(w, regs.slots());
}
Result<rc::Registers> Codec<rc::Registers>::read(Reader& r) {
  TRY_ASSIGN(slots, Codec<std::vector<rc::Registers::Slot>>::read(r));
  return rc::Registers{std::move(*slots)};
}
Result<rc::Registers> Codec<rc::Registers>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, "a sequence"));
}

void Codec<rc::ExceptionHandlers>::write(Writer& w, const rc::ExceptionHandlers& h) {
  Codec<std::vector<rc::ExceptionHandlers::Block>>::write(w, h.blocks());
}
Result<rc::ExceptionHandlers> Codec<rc::ExceptionHandlers>::read(Reader& r) {
  TRY_ASSIGN(blocks, Codec<std::vector<rc::ExceptionHandlers::Block>>::read(r));
  return rc::ExceptionHandlers{std::move(*blocks)};
}
Result<rc::ExceptionHandlers> Codec<rc::ExceptionHandlers>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, "a sequence"));
}

// The first format's table: an array indexed by id. An id without an entry is written as the
// first format stored a released promise, resolved with None.
void Codec<rc::PromiseStates>::write(Writer& w, const rc::PromiseStates& p) {
  // Writes one element for every id ever given, so the size follows the next id and not the number
  // of kept entries. With next id 4 and kept ids 1 and 3, elements 0 and 2 are the filler and 1
  // and 3 the real states.
  w.array_header(p.next_id().value);
  std::size_t k = 0;
  for (std::uint64_t id = 0; id < p.next_id().value; ++id) {
    // k moves on only when its id is reached, which works because ids() ascends. An id out of
    // order would never match, and all entries after it would be lost to the filler.
    if (k < p.entries() && p.ids()[k] == id) {
      Codec<rc::PromiseState>::write(w, p.states()[k++]);
      continue;
    }
    w.variant_header("Settled");
    w.variant_header("Resolved");
    Codec<rc::PromiseValue>::write(w, rc::PromiseValue{});
  }
}
Result<rc::PromiseStates> Codec<rc::PromiseStates>::read(Reader& r) {
  // No ids are stored in this form; the place of an element in the array is its promise id.
  TRY_ASSIGN(states, Codec<std::vector<rc::PromiseState>>::read(r));
  return rc::PromiseStates{std::move(*states)};
}
Result<rc::PromiseStates> Codec<rc::PromiseStates>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, "a sequence"));
}

// ---- promises ----

void Codec<rc::PromiseState>::write(Writer& w, const rc::PromiseState& p) {
  // The else branch relies on Settled being the only other alternative: std::get throws if a new
  // one is added without a branch of its own. The same holds for the settled states and waiters
  // below.
  if (const auto* waiting = std::get_if<rc::Waiting>(&p)) {
    w.variant_header("Waiting");
    Codec<std::vector<rc::PromiseWaiter>>::write(w, waiting->waiters);
  } else {
    w.variant_header("Settled");
    Codec<rc::SettledPromiseState>::write(w, std::get<rc::Settled>(p).settled);
  }
}
Result<rc::PromiseState> Codec<rc::PromiseState>::read(Reader& r) {
  return read_variants<promise_state_variants>(r);
}
Result<rc::PromiseState> Codec<rc::PromiseState>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, "enum PromiseState"));
}

void Codec<rc::SettledPromiseState>::write(Writer& w, const rc::SettledPromiseState& s) {
  if (const auto* resolved = std::get_if<rc::Resolved>(&s)) {
    w.variant_header("Resolved");
    Codec<rc::PromiseValue>::write(w, resolved->value);
  } else {
    w.variant_header("Rejected");
    Codec<rc::Exception>::write(w, std::get<rc::Rejected>(s).exception);
  }
}
Result<rc::SettledPromiseState> Codec<rc::SettledPromiseState>::read(Reader& r) {
  return read_variants<settled_variants>(r);
}
Result<rc::SettledPromiseState> Codec<rc::SettledPromiseState>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, "enum SettledPromiseState"));
}

void Codec<rc::PromiseWaiter>::write(Writer& w, const rc::PromiseWaiter& p) {
  if (const auto* await = std::get_if<rc::AwaitWaiter>(&p)) {
    w.variant_header("Await");
    Codec<rc::Continuation<rc::ResumeWithValue>>::write(w, await->continuation);
  } else {
    w.variant_header("Select");
    Codec<rc::SelectStateClaim>::write(w, std::get<rc::SelectWaiter>(p).claim);
  }
}
Result<rc::PromiseWaiter> Codec<rc::PromiseWaiter>::read(Reader& r) {
  return read_variants<waiter_variants>(r);
}
Result<rc::PromiseWaiter> Codec<rc::PromiseWaiter>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, "enum PromiseWaiter"));
}

// ---- continuations and resumers ----

void Codec<rc::Continuation<rc::ResumeWithValue>>::write(
    Writer& w, const rc::Continuation<rc::ResumeWithValue>& c) {
  // The frame is written in full inside the continuation, so each await waiter adds several
  // nesting levels to the blob, all counted against the budget.
  w.array_header(2);
  Codec<rc::Frame>::write(w, c.prepared_resume_frame);
  Codec<rc::ResumeWithValue>::write(w, c.resumer);
}
Result<rc::Continuation<rc::ResumeWithValue>> Codec<rc::Continuation<rc::ResumeWithValue>>::read(
    Reader& r) {
  return read_record(r, continuation_text<rc::ResumeWithValue>,
                     continuation_fields<rc::ResumeWithValue>);
}
Result<rc::Continuation<rc::ResumeWithValue>>
Codec<rc::Continuation<rc::ResumeWithValue>>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, "struct Continuation"));
}

void Codec<rc::Continuation<rc::ResumeSelectArm>>::write(
    Writer& w, const rc::Continuation<rc::ResumeSelectArm>& c) {
  w.array_header(2);
  Codec<rc::Frame>::write(w, c.prepared_resume_frame);
  Codec<rc::ResumeSelectArm>::write(w, c.resumer);
}
Result<rc::Continuation<rc::ResumeSelectArm>> Codec<rc::Continuation<rc::ResumeSelectArm>>::read(
    Reader& r) {
  return read_record(r, continuation_text<rc::ResumeSelectArm>,
                     continuation_fields<rc::ResumeSelectArm>);
}
Result<rc::Continuation<rc::ResumeSelectArm>>
Codec<rc::Continuation<rc::ResumeSelectArm>>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, "struct Continuation"));
}

void Codec<rc::ResumeWithValue>::write(Writer& w, const rc::ResumeWithValue& v) {
  // Keeps its record array of one, unlike Registers and ExceptionHandlers: dst 5 is stored as 91
  // 05.
  w.array_header(1);
  w.uint(v.dst.value);
}
Result<rc::ResumeWithValue> Codec<rc::ResumeWithValue>::read(Reader& r) {
  return read_record(r, resume_with_value_text, resume_with_value_fields);
}
Result<rc::ResumeWithValue> Codec<rc::ResumeWithValue>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, resume_with_value_text.expecting));
}

// A record without fields: the empty array, or nil.
void Codec<rc::ResumeSelectArm>::write(Writer& w, const rc::ResumeSelectArm&) {
  w.array_header(0);
}
Result<rc::ResumeSelectArm> Codec<rc::ResumeSelectArm>::read(Reader& r) {
  TRY_ASSIGN(head, r.read_head());
  if (head->kind == ItemKind::nil) return rc::ResumeSelectArm{};
  if (head->kind == ItemKind::array && head->len == 0) {
    // Nothing is read inside, but entering still checks the budget, so an empty array past the
    // limit fails just as a filled one does.
    if (auto lvl = r.enter(); !lvl) return tl::unexpected(std::move(lvl.error()));
    r.leave();
    return rc::ResumeSelectArm{};
  }
  return tl::unexpected(reject(r, *head, resume_select_arm_expecting));
}
Result<rc::ResumeSelectArm> Codec<rc::ResumeSelectArm>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, resume_select_arm_expecting));
}

// ---- selects ----

void Codec<rc::SelectStates>::write(Writer& w, const rc::SelectStates& s) {
  // With next id 3 and one continuation under id 1 the bytes begin 92 03 81 01, followed by that
  // continuation.
  w.array_header(2);
  w.uint(s.next_select_state_id().value);
  const auto& continuations = s.continuations();
  w.map_header(continuations.size());
  for (const auto& [id, continuation] : continuations) {
    w.uint(id.value);
    Codec<rc::Continuation<rc::ResumeSelectArm>>::write(w, continuation);
  }
}
Result<rc::SelectStates> Codec<rc::SelectStates>::read(Reader& r) {
  TRY_ASSIGN(fields, read_record(r, select_states_text, select_states_fields));
  // The next id is taken as stored and is not compared here with the ids of the continuations.
  return rc::SelectStates{fields->next_select_state_id, std::move(fields->continuations)};
}
Result<rc::SelectStates> Codec<rc::SelectStates>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, select_states_text.expecting));
}

void Codec<rc::SelectStateClaim>::write(Writer& w, const rc::SelectStateClaim& c) {
  // A claim for select 2 with dst 5 and resume 7 is stored as 92 02 92 05 07.
  w.array_header(2);
  w.uint(c.select_state_id.value);
  Codec<rc::SelectArm>::write(w, c.arm);
}
Result<rc::SelectStateClaim> Codec<rc::SelectStateClaim>::read(Reader& r) {
  return read_record(r, claim_text, claim_fields);
}
Result<rc::SelectStateClaim> Codec<rc::SelectStateClaim>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, claim_text.expecting));
}

void Codec<rc::SelectArm>::write(Writer& w, const rc::SelectArm& a) {
  w.array_header(2);
  w.uint(a.dst.value);
  w.uint(a.resume.value);
}
Result<rc::SelectArm> Codec<rc::SelectArm>::read(Reader& r) {
  return read_record(r, select_arm_text, select_arm_fields);
}
Result<rc::SelectArm> Codec<rc::SelectArm>::from_byte(std::uint8_t b) {
  return tl::unexpected(reject_byte(b, select_arm_text.expecting));
}

#undef TRY_ASSIGN

}  // namespace trelvon::msgpack

namespace trelvon::vm_codec_msgpack {

tl::expected<void, EncodeError> encode_snapshot(const MsgPackCodec& codec, Bytes& out,
                                                const vm_runtime_core::RuntimeState& state) {
  // The codec's encode cuts the buffer back to its starting size when the writer reports an error,
  // which is why the write functions above never check for one.
  return codec.encode(out, state);
}

// Reads the leading bytes directly, without a Reader and without consuming anything, so it can be
// asked before decoding. A null result does not mean that the blob is malformed; it is also the
// answer for the first format.
std::optional<std::uint64_t> snapshot_format_of(std::span<const std::uint8_t> blob) {
  // An array (of any length: a later format may have more fields) led by an unsigned integer.
  std::size_t at = 0;
  if (blob.empty()) return std::nullopt;
  const std::uint8_t head = blob[0];
  // Headers 0x91 to 0x9f hold the length in the byte itself, so the first element is at offset 1.
  // 0xdc is followed by two length bytes and 0xdd by four, which puts it at offset 3 or 5.
  if (head >= 0x90 && head <= 0x9f) {
    if (head == 0x90) return std::nullopt;
    at = 1;
  } else if (head == 0xdc) {
    at = 3;
  } else if (head == 0xdd) {
    at = 5;
  } else {
    return std::nullopt;
  }
  if (blob.size() <= at) return std::nullopt;
  const std::uint8_t marker = blob[at];
  // Values up to 127 are their own marker: 97 03 gives 3 here.
  if (marker <= 0x7f) return marker;
  std::size_t width = 0;
  switch (marker) {
    case 0xcc:
      width = 1;
      break;
    case 0xcd:
      width = 2;
      break;
    case 0xce:
      width = 4;
      break;
    case 0xcf:
      width = 8;
      break;
    default:
      // The first format starts with its ready queue, whose marker is no unsigned integer, so it
      // ends here with no version.
      return std::nullopt;
  }
  // A number cut off by the end of the blob gives no version; the full decode then reports the
  // error.
  if (blob.size() < at + 1 + width) return std::nullopt;
  std::uint64_t v = 0;
  // Big-endian, highest byte first: cd 01 2c gives 1 * 256 + 44 = 300.
  for (std::size_t k = 0; k < width; ++k) v = (v << 8) | blob[at + 1 + k];
  return v;
}

msgpack::Result<vm_runtime_core::RuntimeState> decode_snapshot(const MsgPackCodec& codec,
                                                               std::span<const std::uint8_t> blob) {
  // A later format is named as such, whatever else it changed, before any field is read.
  if (const auto format = snapshot_format_of(blob); format && *format > msgpack::snapshot_format) {
    // Without this check a seven-field array led by 4 would fail as an invalid value, and one of
    // another length would be taken for a faulty first-format record.
    return tl::unexpected(msgpack::DecodeError::newer_format("snapshot", *format));
  }
  // Versions 2 and 3, lower ones, and blobs without a version all go on to
  // Codec<RuntimeState>::read, which chooses the record by the array header.
  return codec.decode<vm_runtime_core::RuntimeState>(blob);
}

}  // namespace trelvon::vm_codec_msgpack
