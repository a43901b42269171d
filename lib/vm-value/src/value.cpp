/*
 * Holds the run-time values of a VM: a string-keyed dictionary, ready values that are scalars,
 * strings or containers, and promise values that are either ready or pending on an id. Dict keeps
 * its entries in a vector and adds a hash index over their positions once there are enough of
 * them, so lookups, inserts and equality go through whichever of the two is in use. List, dict and
 * exception payloads can be shared between values, and their size and nesting depth are worked out
 * once and stored in the payload. The second half writes and reads the same values as MessagePack,
 * where ReadyValue, PromiseValue and Dict call each other for nested data. A payload known to a
 * shared table is written as a short reference, which reading resolves only when the reader was
 * given such a table.
 */
#include <trelvon/vm_value/value.hpp>

#include <trelvon/debug_form/debug_form.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace trelvon::vm_value {

// ---- Dict ----

namespace detail {
// Open addressing over entry positions (position + 1; 0 is an empty slot), a power of two in
// size and at most half full.
struct DictIndex {
  std::vector<std::uint32_t> slots;
};
}  // namespace detail

namespace {
// Up to eight entries are scanned in order; the ninth insert builds the index. A larger reserve()
// builds it sooner, even with no entries yet.
constexpr std::size_t linear_scan_limit = 8;
std::size_t hash_key(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}
// Keys are mostly short names: those are compared in place instead of through a library call.
bool same_key(std::string_view a, std::string_view b) {
  // Equal lengths must be settled first, since both comparisons below read a.size() characters
  // from b as well.
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}
}  // namespace

Dict::Dict() = default;
// The index can be copied as it stands because it holds positions, not pointers, and the copied
// entries keep the same order.
Dict::Dict(const Dict& o)
    : entries_(o.entries_),
      index_(o.index_ ? std::make_unique<detail::DictIndex>(*o.index_) : nullptr) {}
Dict::Dict(Dict&& o) noexcept = default;
// The copy is complete before anything of the old content is released. If copying throws, this
// dict is unchanged, and `o` may even be a dict nested inside one of its own entries.
Dict& Dict::operator=(const Dict& o) {
  if (this != &o) *this = Dict(o);
  return *this;
}
Dict& Dict::operator=(Dict&& o) noexcept = default;
Dict::~Dict() = default;

// Gives the place of the key in entries_, or nullopt. Both find() overloads rest on it.
std::optional<std::size_t> Dict::position(std::string_view key) const {
  if (!index_) {
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      if (same_key(entries_[k].key, key)) return k;
    }
    return std::nullopt;
  }
  const auto& slots = index_->slots;
  const std::size_t mask = slots.size() - 1;
  // Linear probing: the mask wraps the walk round, so with 16 slots slot 15 is followed by slot 0.
  // There is no other bound on the loop; it ends for a missing key because the table is at most
  // half full and so has an empty slot.
  for (std::size_t s = hash_key(key) & mask;; s = (s + 1) & mask) {
    const std::uint32_t at = slots[s];
    if (at == 0) return std::nullopt;
    if (same_key(entries_[at - 1].key, key)) return at - 1;
  }
}

// The pointer leads into the entries_ vector, so an insert that makes the vector grow leaves it
// dangling.
const PromiseValue* Dict::find(std::string_view key) const {
  auto at = position(key);
  return at ? &entries_[*at].value : nullptr;
}

PromiseValue* Dict::find(std::string_view key) {
  auto at = position(key);
  return at ? &entries_[*at].value : nullptr;
}

void Dict::reserve(std::size_t n) {
  entries_.reserve(n);
  if (n > linear_scan_limit) rebuild_index(n);
}

// The index has to go along with the entries, or its slots would name positions that no longer
// exist. The dict then starts again with the linear scan.
void Dict::clear() {
  entries_.clear();
  index_.reset();
}

// Sizes the table for the larger of `capacity` and the current entry count, then places every
// entry afresh. Nine entries need 18 slots, rounded up to 32; the smallest table has 16.
void Dict::rebuild_index(std::size_t capacity) {
  if (!index_) index_ = std::make_unique<detail::DictIndex>();
  const std::size_t size =
      std::bit_ceil(std::max<std::size_t>(16, std::max(capacity, entries_.size()) * 2));
  auto& slots = index_->slots;
  slots.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    // The key is not compared on the way, because the keys in entries_ are already distinct; the
    // first empty slot will do.
    std::size_t s = hash_key(entries_[k].key) & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<std::uint32_t>(k + 1);
  }
}

// An existing key keeps its position and only its value is replaced; a new key goes at the end, so
// entries stay in the order of first insertion.
void Dict::insert_or_assign(std::string key, PromiseValue value) {
  if (!index_) {
    for (auto& e : entries_) {
      if (same_key(e.key, key)) {
        e.value = std::move(value);
        return;
      }
    }
    entries_.push_back(Entry{std::move(key), std::move(value)});
    // Runs after the push, so that the new entry is indexed too.
    if (entries_.size() > linear_scan_limit) rebuild_index(entries_.size());
    return;
  }
  // Growth must come before the probe, since a rebuild moves the slots and would make `s` wrong.
  // With 32 slots and 16 entries, 17 * 2 = 34 is too many, and the table becomes 64. The test does
  // not know yet whether the key is new, so a plain assignment may also trigger it.
  if ((entries_.size() + 1) * 2 > index_->slots.size()) rebuild_index(entries_.size() + 1);
  // One probe finds the key or the free slot it goes into.
  auto& slots = index_->slots;
  const std::size_t mask = slots.size() - 1;
  std::size_t s = hash_key(key) & mask;
  while (slots[s] != 0) {
    Entry& e = entries_[slots[s] - 1];
    if (same_key(e.key, key)) {
      e.value = std::move(value);
      return;
    }
    s = (s + 1) & mask;
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
  // After the push the size equals the new entry's position + 1, which is the form slots are
  // stored in.
  slots[s] = static_cast<std::uint32_t>(entries_.size());
}

// Order of insertion does not matter. As sizes match and keys are distinct within a dict, looking
// up each key of `a` in `b` is enough; the reverse check would add nothing.
bool operator==(const Dict& a, const Dict& b) {
  if (a.size() != b.size()) return false;
  for (const auto& e : a.entries_) {
    const PromiseValue* other = b.find(e.key);
    if (!other || !(*other == e.value)) return false;
  }
  return true;
}

// ---- ReadyValue ----

ReadyValue ReadyValue::from_const(const vm_compiler_for_ast_old_const_value::ConstValue& c) {
  struct Visitor {
    ReadyValue operator()(std::int64_t v) const { return from_int(v); }
    ReadyValue operator()(double v) const { return from_float(v); }
    ReadyValue operator()(bool v) const { return from_bool(v); }
    ReadyValue operator()(const std::string& v) const { return from_string(v); }
    ReadyValue operator()(vm_compiler_for_ast_old_const_value::ConstNone) const { return none(); }
  };
  return std::visit(Visitor{}, c.value);
}

namespace {

// Compares against the room left above `a`, so the test itself cannot wrap round.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Running total over the direct children of one container: the bytes they take and the greatest
// depth among them. The container's own level is added afterwards by measure_payload.
struct Measure {
  std::uint64_t bytes = 0;
  std::size_t depth = 0;
  void add(const PromiseValue& v) {
    bytes = saturating_add(bytes, value_slot_bytes);
    // A pending value counts for its slot alone and adds no depth.
    if (v.is_pending()) return;
    bytes = saturating_add(bytes, v.ready().held_bytes());
    depth = std::max(depth, v.ready().depth());
  }
};

// The depth field doubles as the "measured" flag. The acquire load pairs with the release store in
// keep(), so a thread that sees a depth here also sees the byte count stored before it.
template <typename T>
bool known(const Shared<T>& s) {
  return s.payload().depth.load(std::memory_order_acquire) != detail::Payload<T>::unmeasured;
}

// Kept once found; a payload that several threads read may be measured by each of them, which
// find the same.
template <typename T>
void keep(const Shared<T>& s, const Measure& m) {
  auto& p = s.payload();
  // The byte count must be stored before the depth: the release store below publishes it, and in
  // the other order a reader could take the payload as measured while `held` was still stale. The
  // depth is capped at UINT32_MAX - 1, so the largest 32-bit value is never stored as a measured
  // depth.
  p.held.store(m.bytes, std::memory_order_relaxed);
  p.depth.store(static_cast<std::uint32_t>(std::min<std::size_t>(m.depth, UINT32_MAX - 1)),
                std::memory_order_release);
}

}  // namespace

// Alternatives 5, 6 and 7 of the storage are list, dict and exception; the others have nothing to
// measure here. An empty list gets 0 bytes and depth 1, and a list of two pending values gets two
// slots' worth of bytes and depth 1.
void ReadyValue::measure_payload() const {
  Measure m;
  switch (v_.index()) {
    case 5: {
      const auto& s = *std::get_if<5>(std::addressof(v_));
      if (known(s)) return;
      for (const auto& e : s.get()) m.add(e);
      m.depth += 1;
      keep(s, m);
      return;
    }
    case 6: {
      const auto& s = *std::get_if<6>(std::addressof(v_));
      if (known(s)) return;
      for (const auto& e : s.get().entries()) {
        // Key text is counted on top of the value's slot and content.
        m.bytes = saturating_add(m.bytes, e.key.size());
        m.add(e.value);
      }
      m.depth += 1;
      keep(s, m);
      return;
    }
    case 7: {
      const auto& s = *std::get_if<7>(std::addressof(v_));
      if (known(s)) return;
      m.bytes = s.get().type_id.size();
      m.add(s.get().details);
      m.depth += 1;
      keep(s, m);
      return;
    }
    default:
      return;
  }
}

// Ends the lifetime of v_ without putting anything in its place, so a new storage must be
// constructed there before v_ is used again.
void ReadyValue::destroy_storage() noexcept {
  v_.~Storage();
}

void ReadyValue::assign_long_string(std::string_view v) {
  // A long string that no other value holds is overwritten in place, which can reuse its buffer. A
  // shared one is replaced instead, so the other holders keep their text.
  if (auto* p = std::get_if<9>(std::addressof(v_)); p && !p->shared()) {
    p->mutate().assign(v);
  } else {
    replace<9>(std::in_place, v);
  }
}

// Expects the value to hold a string already, short (3) or long (9): the second get_if is
// dereferenced without a test.
void ReadyValue::append_to_short_or_shared(std::string_view tail) {
  if (auto* p = std::get_if<3>(std::addressof(v_))) {
    if (p->size() + tail.size() <= short_string_bytes) {
      p->append(tail);
      return;
    }
    // The joined text is finished before replace() runs, because `p`, and possibly `tail`, point
    // into the storage that replace() does away with.
    std::string longer;
    longer.reserve(p->size() + tail.size());
    longer.append(*p).append(tail);
    replace<9>(std::in_place, std::move(longer));
    return;
  }
  // Shared with another value: a copy of its own, made at its new length; `tail` (which may be
  // the old payload's text) stays good while it is made.
  const auto& shared = *std::get_if<9>(std::addressof(v_));
  std::string longer;
  longer.reserve(shared.get().size() + tail.size());
  longer.append(shared.get()).append(tail);
  replace<9>(std::in_place, std::move(longer));
}

// Stores a measure the caller has already worked out, without checking for an earlier one. To
// agree with measure_payload, `depth` must include the container's own level, so 1 for an empty
// list.
void ReadyValue::keep_measure(std::uint64_t held_bytes, std::size_t depth) {
  const Measure m{held_bytes, depth};
  switch (v_.index()) {
    case 5:
      keep(*std::get_if<5>(std::addressof(v_)), m);
      return;
    case 6:
      keep(*std::get_if<6>(std::addressof(v_)), m);
      return;
    case 7:
      keep(*std::get_if<7>(std::addressof(v_)), m);
      return;
    default:
      return;
  }
}

namespace {
void append_float(std::string& out, double v) {
  std::string text = fmt::format("{}", v);
  // Keeps a whole-numbered float distinct from an integer: "2" becomes "2.0". Texts such as
  // "1e+30", "inf" and "nan" contain one of the listed characters and stay as they are.
  if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
  out += text;
}
}  // namespace

// Everything is appended to the one string, with nested values handled by recursion through
// PromiseValue::append_debug. A list holding the integer 1 gives List([Ready(Int(1))]).
void ReadyValue::append_debug(std::string& out) const {
  switch (v_.index()) {
    case 0:
      out += fmt::format("Int({})", as_int());
      return;
    case 1:
      out += "Float(";
      append_float(out, as_float());
      out += ')';
      return;
    case 2:
      out += as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case 3:
    case 9:
      out += "String(";
      debug_form::append_quoted(out, as_string());
      out += ')';
      return;
    case 4:
      out += "None";
      return;
    case 5: {
      out += "List([";
      bool first = true;
      for (const auto& e : as_list()) {
        if (!first) out += ", ";
        first = false;
        e.append_debug(out);
      }
      out += "])";
      return;
    }
    case 6: {
      out += "Dict({";
      bool first = true;
      for (const auto& e : as_dict().entries()) {
        if (!first) out += ", ";
        first = false;
        debug_form::append_quoted(out, e.key);
        out += ": ";
        e.value.append_debug(out);
      }
      out += "})";
      return;
    }
    case 7:
      out += "Exception(" + as_exception().debug() + ")";
      return;
    default:
      // Only alternative 8 is left at this point, which is why get_if is dereferenced unchecked.
      out += std::get_if<8>(std::addressof(v_))->id.debug();
      return;
  }
}

std::string ReadyValue::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

void PromiseValue::append_debug(std::string& out) const {
  if (is_pending()) {
    out += "Pending(" + pending_id().debug() + ")";
    return;
  }
  out += "Ready(";
  v_.append_debug(out);
  out += ')';
}

std::string PromiseValue::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace trelvon::vm_value

namespace trelvon::msgpack {

using vm_value::Dict;
using vm_value::PromiseValue;
using vm_value::ReadyValue;

void Codec<ReadyValue>::write(Writer& w, const ReadyValue& v) {
  // A reference is written only if the writer has a table of the right type, the value shares its
  // payload and the table knows that payload. If one of these fails, the value is written in full
  // below.
  if (w.shared_parts() && v.shares_payload()) {
    if (const auto* table = dynamic_cast<const vm_value::SharedPayloads*>(w.shared_parts())) {
      if (const auto index = table->reference(v)) {
        w.shared_part_reference(*index);
        return;
      }
    }
  }
  switch (v.kind()) {
    case ReadyValue::Kind::Int:
      // Each variant_header must be followed by exactly one item, the variant's content; None has
      // no content and uses unit_variant.
      w.variant_header("Int");
      w.sint(v.as_int());
      return;
    case ReadyValue::Kind::Float:
      w.variant_header("Float");
      w.f64(v.as_float());
      return;
    case ReadyValue::Kind::Bool:
      w.variant_header("Bool");
      w.boolean(v.as_bool());
      return;
    case ReadyValue::Kind::String:
      w.variant_header("String");
      w.str(v.as_string());
      return;
    case ReadyValue::Kind::None:
      w.unit_variant("None");
      return;
    case ReadyValue::Kind::List: {
      w.variant_header("List");
      const auto& list = v.as_list();
      w.array_header(list.size());
      for (const auto& e : list) Codec<PromiseValue>::write(w, e);
      return;
    }
    case ReadyValue::Kind::Dict:
      w.variant_header("Dict");
      Codec<Dict>::write(w, v.as_dict());
      return;
    case ReadyValue::Kind::Exception:
      w.variant_header("Exception");
      Codec<vm_value::Exception>::write(w, v.as_exception());
      return;
  }
}

namespace {

// Passes a read error on unchanged and calls `make` only on success, so the table entries below
// need no error handling of their own.
template <typename P, typename Make>
Result<ReadyValue> wrap(Result<P> p, Make make) {
  if (!p) return tl::unexpected(std::move(p.error()));
  return make(std::move(*p));
}

// The names must match those in Codec<ReadyValue>::write, or written values could not be read
// back.
constexpr std::array<VariantDesc<ReadyValue>, 9> ready_value_variants{{
    {"Int", Shape::newtype,
     [](Reader& r) {
       return wrap(read_i64(r), [](std::int64_t v) { return ReadyValue::from_int(v); });
     }},
    {"Float", Shape::newtype,
     [](Reader& r) {
       return wrap(read_finite_number(r), [](double v) { return ReadyValue::from_float(v); });
     }},
    {"Bool", Shape::newtype,
     [](Reader& r) { return wrap(read_bool(r), [](bool v) { return ReadyValue::from_bool(v); }); }},
    {"String", Shape::newtype,
     [](Reader& r) {
       return wrap(read_string(r),
                   [](std::string v) { return ReadyValue::from_string(std::move(v)); });
     }},
    {"None", Shape::unit, [](Reader&) -> Result<ReadyValue> { return ReadyValue::none(); }},
    {"List", Shape::newtype,
     [](Reader& r) {
       return wrap(Codec<vm_value::List>::read(r),
                   [](vm_value::List v) { return ReadyValue::from_list(std::move(v)); });
     }},
    {"Dict", Shape::newtype,
     [](Reader& r) {
       return wrap(Codec<Dict>::read(r),
                   [](Dict v) { return ReadyValue::from_dict(std::move(v)); });
     }},
    {"Exception", Shape::newtype,
     [](Reader& r) {
       return wrap(Codec<vm_value::Exception>::read(r),
                   [](vm_value::Exception v) { return ReadyValue::from_exception(std::move(v)); });
     }},
    // The extension type has no variants: whatever names one is refused.
    {"Extension", Shape::newtype,
     [](Reader& r) -> Result<ReadyValue> {
       auto in_map = open_enum(r);
       if (!in_map) return tl::unexpected(std::move(in_map.error()));
       auto index = read_variant_index(r, NameSet{});
       // The error is taken without testing `index`, which relies on an empty NameSet matching no
       // name at all.
       return tl::unexpected(std::move(index.error()));
     }},
}};

constexpr std::array<VariantDesc<PromiseValue>, 2> promise_value_variants{{
    {"Ready", Shape::newtype,
     [](Reader& r) -> Result<PromiseValue> {
       auto v = Codec<ReadyValue>::read(r);
       if (!v) return tl::unexpected(std::move(v.error()));
       return PromiseValue{std::move(*v)};
     }},
    {"Pending", Shape::newtype,
     [](Reader& r) -> Result<PromiseValue> {
       auto id = read_u64(r);
       if (!id) return tl::unexpected(std::move(id.error()));
       return PromiseValue::pending(vm_value::PromiseStateId{*id});
     }},
}};

// Names and sets are derived from the tables at compile time, so a variant added to a table
// reaches its set without further edits.
constexpr auto ready_value_names = variant_names(ready_value_variants);
constexpr auto promise_value_names = variant_names(promise_value_variants);
constexpr NameSet ready_value_set = make_name_set(ready_value_names);
constexpr NameSet promise_value_set = make_name_set(promise_value_names);

}  // namespace

namespace {

// A reference to a shared payload, where the reader was given the table.
Result<ReadyValue> read_reference(Reader& r, const vm_value::SharedPayloads& table) {
  auto head = r.read_head();
  if (!head) return tl::unexpected(std::move(head.error()));
  // Both the extension type and the length of four bytes are checked before the payload is taken
  // as an index.
  if (head->ext_type != shared_part_ext_type || head->bytes.size() != 4) {
    return tl::unexpected(reject(r, *head, "enum ReadyValue"));
  }
  std::uint32_t index = 0;
  // Big-endian: bytes 0, 0, 1, 2 give 258. The cast to uint8_t matters where char is signed, as a
  // byte of 0x80 or more would otherwise spread its sign over the upper bits.
  for (const char b : head->bytes) index = (index << 8) | static_cast<std::uint8_t>(b);
  const auto* value = table.at(index);
  // An index the table does not have is a decode error, so bad input ends here and not in a null
  // dereference.
  if (!value) {
    return tl::unexpected(DecodeError::invalid_value(
        fmt::format("shared value {}", index),
        fmt::format("one of the {} shared values read before it", table.size())));
  }
  return *value;
}

}  // namespace

Result<ReadyValue> Codec<ReadyValue>::read(Reader& r) {
  if (r.shared_parts()) {
    if (const auto* table = dynamic_cast<const vm_value::SharedPayloads*>(r.shared_parts())) {
      // Peeking leaves the item unread, so read_enum can still start from its first byte when it
      // is not a reference. Without a table, an extension item also goes to read_enum.
      auto marker = r.peek_marker();
      if (!marker) return tl::unexpected(std::move(marker.error()));
      if (item_kind(*marker) == ItemKind::ext) return read_reference(r, *table);
    }
  }
  return read_enum(r, ready_value_variants, ready_value_set);
}

void Codec<PromiseValue>::write(Writer& w, const PromiseValue& v) {
  if (v.is_pending()) {
    w.variant_header("Pending");
    // Only the id is written for a pending value, and reading rebuilds the pending state from it.
    w.uint(v.pending_id().value);
    return;
  }
  w.variant_header("Ready");
  Codec<ReadyValue>::write(w, v.ready());
}

Result<PromiseValue> Codec<PromiseValue>::read(Reader& r) {
  return read_enum(r, promise_value_variants, promise_value_set);
}

void Codec<Dict>::write(Writer& w, const Dict& d) {
  // The header announces the number of pairs, so exactly that many keys and values have to follow.
  w.map_header(d.size());
  for (const auto& e : d.entries()) {
    w.str(e.key);
    Codec<PromiseValue>::write(w, e.value);
  }
}

Result<Dict> Codec<Dict>::read(Reader& r) {
  auto head = r.read_head();
  if (!head) return tl::unexpected(std::move(head.error()));
  if (head->kind != ItemKind::map) return tl::unexpected(reject(r, *head, "a map"));
  // Entering a level can fail, and it is tried before any entry is read. The matching leave()
  // comes after the last entry.
  if (auto lvl = r.enter(); !lvl) return tl::unexpected(std::move(lvl.error()));
  // The length is only what the input claims: with a million entries announced and 100 bytes left,
  // room is made for at most 50.
  Dict d;
  // Each entry takes at least two bytes; never reserve more than the input can hold.
  d.reserve(std::min<std::size_t>(
      {head->len, r.remaining() / 2, max_list_reservation_bytes / sizeof(Dict::Entry)}));
  for (std::uint32_t k = 0; k < head->len; ++k) {
    auto key = read_string(r);
    if (!key) return tl::unexpected(std::move(key.error()));
    auto value = Codec<PromiseValue>::read(r);
    if (!value) return tl::unexpected(std::move(value.error()));
    // If a key occurs twice, the later value wins at the earlier position, and the dict ends up
    // smaller than the announced length.
    d.insert_or_assign(std::move(*key), std::move(*value));
  }
  r.leave();
  return d;
}

}  // namespace trelvon::msgpack
