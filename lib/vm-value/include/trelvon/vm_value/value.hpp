// Workflow values: ReadyValue, PromiseValue, List, Dict and the in-VM Exception.
//
//   ReadyValue n = ReadyValue::from_int(42);
//   Dict d;
//   d.insert_or_assign("k", ReadyValue::none());
//   ReadyValue v = ReadyValue::from_list({PromiseValue{n},
//   PromiseValue::pending(PromiseStateId{3})}); msgpack::encode(v);                        // 81 a4
//   "List" 92 81 a5 "Ready" ... 81 a7 "Pending" 03
//   ReadyValue w = v;                           // shares v's list: no entry is copied
//   w.mutable_list().push_back(PromiseValue{}); // w takes a list of its own first; v is unchanged
//
// A ReadyValue is one of Int (i64), Float (a double that is never NaN nor infinite: makers of
// values keep to it, the stored-form reader refuses them), Bool, String (UTF-8), None, List,
// Dict (string keys, insertion order, replacing a key's value keeps its position; equality
// ignores order), Exception. The Extension variant of the design has no values in this system
// (its extension type has no variants): it is never written and always refused when read.
// A PromiseValue is a ReadyValue or a reference to a promise of the same instance that was not
// settled when the value was taken. Both are 40 bytes: PromiseValue keeps a pending reference
// in a slot of ReadyValue's own storage that no ReadyValue ever shows.
//
// Sharing. A String longer than `short_string_bytes`, a List, a Dict or an Exception keeps what
// it holds in a payload of its own, which copies of the value share (copy construction,
// assignment and clone() only count one more holder); a short String is held in the value itself
// (copied with it, as cheaply as an Int, and made without an allocation). To the workflow every
// value is independent, as if copies were deep: a payload is never changed while more than one
// value holds it. The `mutable_*` accessors are the only way to change one; when the payload is
// shared they first give the value a copy of its own (one level deep: what the copy holds is shared
// in turn), so a change made through one register is never seen through another that received a
// copy. Reading never copies. A payload keeps, beside what it holds, its measure (`held_bytes`,
// `depth`), found once and then answered at once; a change through a `mutable_*` accessor drops it.
//
// Threads: a value is used by one thread at a time and may be moved between threads; values
// that share a payload may be used by different threads at once (the count of holders is
// atomic, and a shared payload is only read).
#pragma once

#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_compiler_for_ast_old_const_value/const_value.hpp>
#include <trelvon/vm_runtime_exception/exception.hpp>
#include <trelvon/vm_runtime_promise_core/promise_state_id.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace trelvon::vm_value {

using vm_runtime_promise_core::PromiseStateId;

class ReadyValue;
class PromiseValue;

// What one value slot (a register, a list entry, a dict entry's value, an exception's details)
// counts for wherever memory is measured.
inline constexpr std::uint64_t value_slot_bytes = 40;

// The longest String held in the value itself rather than in a shared payload.
inline constexpr std::size_t short_string_bytes = 15;
using List = std::vector<PromiseValue>;
using Exception = vm_runtime_exception::Exception<PromiseValue>;

struct None {
  friend bool operator==(None, None) { return true; }
};

namespace detail {

// The payload of a String, List, Dict or Exception: what it holds, the count of the values that
// hold it, and its measure once found.
template <typename T>
struct Payload {
  template <typename... A>
  explicit Payload(std::in_place_t, A&&... a) : value(std::forward<A>(a)...) {}
  std::atomic<std::uint64_t> holders{1};
  // `held_bytes` and `depth` of the value; `depth` is `unmeasured` until both were found.
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint32_t> depth{unmeasured};
  T value;

  static constexpr std::uint32_t unmeasured = UINT32_MAX;
};

// Blocks of `Size` bytes that payloads were freed from, kept by each thread for the next payloads
// it makes (a workflow makes and drops small lists and dicts at nearly every step); at most
// `capacity` of them, given back to the heap when the thread ends.
template <std::size_t Size>
class BlockCache {
 public:
  static void* take() {
    Blocks& c = blocks;
    if (c.count != 0 && c.count != closed) return c.free[--c.count];
    return ::operator new(Size);
  }
  static void give(void* p) noexcept {
    Blocks& c = blocks;
    if (c.count < capacity) {
      c.free[c.count++] = p;
    } else {
      ::operator delete(p, Size);
    }
  }

 private:
  static constexpr std::size_t capacity = 64;
  // The count once the thread's cache is gone (values its other thread-local objects hold are
  // dropped later): blocks then go straight back to the heap.
  static constexpr std::size_t closed = SIZE_MAX;
  struct Blocks {
    void* free[capacity];
    std::size_t count = 0;
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() {
      while (count != 0) ::operator delete(free[--count], Size);
      count = closed;
    }
  };
  static inline thread_local Blocks blocks;
};

}  // namespace detail

// A payload shared by the values that copy it (8 bytes). A moved-from Shared holds an empty
// payload of its own kind that is never freed, so that it stays readable.
template <typename T>
class Shared {
 public:
  // Tagged so that overload resolution on copies never looks at T (which may be incomplete).
  // The payload's block comes from the thread's BlockCache (named in member bodies only, where T
  // is complete).
  template <typename... A>
  explicit Shared(std::in_place_t, A&&... a) {
    void* block = detail::BlockCache<sizeof(detail::Payload<T>)>::take();
    try {
      p_ = ::new (block) detail::Payload<T>(std::in_place, std::forward<A>(a)...);
    } catch (...) {
      detail::BlockCache<sizeof(detail::Payload<T>)>::give(block);
      throw;
    }
  }
  Shared(const Shared& o) noexcept : p_(o.p_) {
    p_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  Shared(Shared&& o) noexcept : p_(std::exchange(o.p_, empty())) {}
  Shared& operator=(const Shared& o) noexcept {
    Shared copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  Shared& operator=(Shared&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Shared() { release(); }

  [[nodiscard]] const T& get() const { return p_->value; }
  // What it holds, to be changed: copied first when another value shares it; its measure is
  // dropped.
  [[nodiscard]] T& mutate() {
    if (p_->holders.load(std::memory_order_acquire) != 1) [[unlikely]]
      unshare();
    p_->depth.store(detail::Payload<T>::unmeasured, std::memory_order_relaxed);
    return p_->value;
  }
  // Whether another value holds the same payload (it may be one on another thread).
  [[nodiscard]] bool shared() const { return p_->holders.load(std::memory_order_relaxed) != 1; }
  [[nodiscard]] const void* identity() const { return p_; }
  [[nodiscard]] detail::Payload<T>& payload() const { return *p_; }

  friend bool operator==(const Shared& a, const Shared& b) {
    return a.p_ == b.p_ || a.p_->value == b.p_->value;
  }

 private:
  static detail::Payload<T>* empty() {
    // Held for ever: its count never falls to one, so a change copies it first.
    static detail::Payload<T>* const e = [] {
      auto* p = new detail::Payload<T>(std::in_place);
      p->holders.store(2, std::memory_order_relaxed);
      return p;
    }();
    return e;
  }
  // Out of line, so that mutate() stays small enough to be inlined.
  [[gnu::noinline]] void unshare() { *this = Shared(std::in_place, p_->value); }
  void release() noexcept {
    if (p_ == empty()) return;
    if (p_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      p_->~Payload();
      detail::BlockCache<sizeof(detail::Payload<T>)>::give(p_);
    }
  }

  detail::Payload<T>* p_;
};

namespace detail {
struct DictIndex;
struct PendingSlot {
  PromiseStateId id;
  friend bool operator==(const PendingSlot&, const PendingSlot&) = default;
};
}  // namespace detail

// A map from strings to PromiseValues in insertion order, with a hash index once it grows.
class Dict {
 public:
  struct Entry;

  Dict();
  Dict(const Dict& o);
  Dict(Dict&& o) noexcept;
  Dict& operator=(const Dict& o);
  Dict& operator=(Dict&& o) noexcept;
  ~Dict();

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  // Entries in insertion order.
  [[nodiscard]] const std::vector<Entry>& entries() const;

  [[nodiscard]] const PromiseValue* find(std::string_view key) const;
  [[nodiscard]] PromiseValue* find(std::string_view key);
  // The value of the entry at `pos` in insertion order; requires pos < size().
  [[nodiscard]] PromiseValue& value_at(std::size_t pos);
  // Inserts at the end, or replaces the value of an existing key in place.
  void insert_or_assign(std::string key, PromiseValue value);
  // Room for `n` entries, index included.
  void reserve(std::size_t n);
  // Removes every entry; the entries' storage is kept for reuse.
  void clear();

  // Same keys with equal values, whatever the order.
  friend bool operator==(const Dict& a, const Dict& b);

 private:
  [[nodiscard]] std::optional<std::size_t> position(std::string_view key) const;
  // Rebuilds the index with room for `capacity` entries at most half full.
  void rebuild_index(std::size_t capacity);

  std::vector<Entry> entries_;
  std::unique_ptr<detail::DictIndex> index_;
};

class ReadyValue {
 public:
  enum class Kind : std::uint8_t { Int, Float, Bool, String, None, List, Dict, Exception };

  // Members that build, copy or destroy the storage are defined after PromiseValue (below the
  // class): the types contain each other and must be complete first.
  ReadyValue();  // None
  [[nodiscard]] static ReadyValue from_int(std::int64_t v);
  // `v` must be finite.
  [[nodiscard]] static ReadyValue from_float(double v);
  [[nodiscard]] static ReadyValue from_bool(bool v);
  [[nodiscard]] static ReadyValue from_string(std::string v);
  [[nodiscard]] static ReadyValue none();
  [[nodiscard]] static ReadyValue from_list(List v);
  [[nodiscard]] static ReadyValue from_dict(Dict v);
  [[nodiscard]] static ReadyValue from_exception(Exception v);
  // The value a `LoadConst` loads: Int, Float, Bool, String (copied) or None.
  [[nodiscard]] static ReadyValue from_const(
      const vm_compiler_for_ast_old_const_value::ConstValue& c);

  ReadyValue(const ReadyValue&);
  ReadyValue(ReadyValue&&) noexcept;
  ReadyValue& operator=(const ReadyValue&);
  ReadyValue& operator=(ReadyValue&&) noexcept;
  ~ReadyValue();

  // An equal value, to the workflow an independent one: it shares the payload, which neither
  // can change without taking a copy of its own first.
  [[nodiscard]] ReadyValue clone() const;

  // Replace the value with an Int, a (finite) Float, a String or a Bool in place: no more than a
  // store (or a copy into the string's own storage, when no other value shares it) when the value
  // already holds one of that kind (the interpreter's hot paths).
  void assign_int(std::int64_t v) {
    if (auto* p = std::get_if<0>(std::addressof(v_))) {
      *p = v;
    } else {
      replace<0>(v);
    }
  }
  void assign_float(double v) {
    if (auto* p = std::get_if<1>(std::addressof(v_))) {
      *p = v;
    } else {
      replace<1>(v);
    }
  }
  void assign_string(std::string_view v) {
    if (v.size() <= short_string_bytes) {
      if (auto* p = std::get_if<3>(std::addressof(v_))) {
        p->assign(v);
      } else {
        replace<3>(v);
      }
    } else {
      assign_long_string(v);
    }
  }
  // Appends to a String in place (to a copy of its own first when another value shares it).
  // `tail` may be another value's text, also one sharing this value's payload.
  void append_string(std::string_view tail) {
    if (auto* p = std::get_if<9>(std::addressof(v_)); p && !p->shared()) {
      p->mutate().append(tail);
    } else {
      append_to_short_or_shared(tail);
    }
  }
  void assign_bool(bool v) {
    if (auto* p = std::get_if<2>(std::addressof(v_))) {
      *p = v;
    } else {
      replace<2>(v);
    }
  }

  [[nodiscard]] Kind kind() const {
    const std::size_t i = v_.index();
    return static_cast<Kind>(i == 9 ? 3 : i);
  }
  [[nodiscard]] bool is_int() const { return v_.index() == 0; }
  [[nodiscard]] bool is_float() const { return v_.index() == 1; }
  [[nodiscard]] bool is_bool() const { return v_.index() == 2; }
  [[nodiscard]] bool is_string() const { return v_.index() == 3 || v_.index() == 9; }
  [[nodiscard]] bool is_none() const { return v_.index() == 4; }
  [[nodiscard]] bool is_list() const { return v_.index() == 5; }
  [[nodiscard]] bool is_dict() const { return v_.index() == 6; }
  [[nodiscard]] bool is_exception() const { return v_.index() == 7; }

  // Accessors; each requires the matching kind. Reading never copies.
  [[nodiscard]] std::int64_t as_int() const { return *std::get_if<0>(std::addressof(v_)); }
  [[nodiscard]] double as_float() const { return *std::get_if<1>(std::addressof(v_)); }
  [[nodiscard]] bool as_bool() const { return *std::get_if<2>(std::addressof(v_)); }
  [[nodiscard]] const std::string& as_string() const {
    if (const auto* p = std::get_if<3>(std::addressof(v_))) return *p;
    return std::get_if<9>(std::addressof(v_))->get();
  }
  [[nodiscard]] const List& as_list() const { return std::get_if<5>(std::addressof(v_))->get(); }
  [[nodiscard]] const Dict& as_dict() const { return std::get_if<6>(std::addressof(v_))->get(); }
  [[nodiscard]] const Exception& as_exception() const;

  // What the value holds, to be changed in place; each requires the matching kind. A payload
  // another value shares is copied first (one level deep), so the change is this value's alone.
  // For one change made at once: a copy taken meanwhile would share it (README), no measure.
  [[nodiscard]] std::string& mutable_string() {
    if (auto* p = std::get_if<3>(std::addressof(v_))) return *p;
    return std::get_if<9>(std::addressof(v_))->mutate();
  }
  [[nodiscard]] List& mutable_list() { return std::get_if<5>(std::addressof(v_))->mutate(); }
  [[nodiscard]] Dict& mutable_dict() { return std::get_if<6>(std::addressof(v_))->mutate(); }
  [[nodiscard]] Exception& mutable_exception();

  // Whether the value's payload (String, List, Dict, Exception) is held by another value too;
  // false for the other kinds.
  [[nodiscard]] bool shares_payload() const;
  // What tells payloads apart: equal for two values that share one; null for the kinds without.
  [[nodiscard]] const void* payload_identity() const;

  // What the value holds beyond its own slot when every value inside it is counted in full, as
  // often as it occurs (what its stored form writes): 0 for Int, Float, Bool and None; a String's
  // bytes; `value_slot_bytes` per List entry and per Dict entry (with its key's bytes) and for an
  // Exception's details (with its type name's bytes), plus what each of those holds in turn.
  // Found once per payload and kept with it: O(1) after the first time.
  [[nodiscard]] std::uint64_t held_bytes() const;
  // Containers nested inside, this one included: 0 for the kinds that are not List, Dict or
  // Exception. Kept with the payload like `held_bytes`.
  [[nodiscard]] std::size_t depth() const;
  // After a change through a `mutable_*` accessor whose effect on the measure the caller knows
  // (an append to a list whose measure it read first), keeps that measure, so that the next one
  // costs no walk. The caller vouches for it: `held_bytes` and `depth` as a walk would find them.
  // For a List, Dict or Exception; nothing for the other kinds.
  void keep_measure(std::uint64_t held_bytes, std::size_t depth);

  // Int(42), Float(2.5), Bool(true), String("x"), None, List([Ready(Int(1)),
  // Pending(PromiseStateId(3))]), Dict({"k": Ready(None)}), Exception(Exception { type_id: "E",
  // details: Ready(None) }).
  [[nodiscard]] std::string debug() const;
  void append_debug(std::string& out) const;

  // Different kinds are never equal (Int 1 != Float 1.0 != Bool true); Float compares
  // numerically (0.0 == -0.0); List by position; Dict ignoring order; Exception field by field.
  friend bool operator==(const ReadyValue& a, const ReadyValue& b);

 private:
  friend class PromiseValue;
  // A String is at 3 when short, at 9 when shared.
  using Storage =
      std::variant<std::int64_t, double, bool, std::string, None, Shared<List>, Shared<Dict>,
                   Shared<Exception>, detail::PendingSlot, Shared<std::string>>;
  // Finds and keeps the measure of the payload of this List, Dict or Exception.
  void measure_payload() const;
  // The payload of this List, Dict or Exception (index I), measured.
  template <std::size_t I>
  const auto& measured() const {
    const auto& payload = std::get_if<I>(std::addressof(v_))->payload();
    if (payload.depth.load(std::memory_order_acquire) == payload.unmeasured) measure_payload();
    return payload;
  }
  // Made holding alternative I, built in place from `a`.
  template <std::size_t I, typename... A>
  explicit ReadyValue(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}
  // Replaces what the value holds with alternative I built from `a`. The kinds that own no
  // storage are overwritten without a destructor (the variant's own reset is a call through a
  // table). What may throw is built first, so that `a` may be text the old value holds and a
  // throw leaves the value as it was.
  template <std::size_t I, typename... A>
  void replace(A&&... a) {
    using T = std::variant_alternative_t<I, Storage>;
    if constexpr (std::is_nothrow_constructible_v<T, A&&...>) {
      if (owns_storage(v_.index())) destroy_storage();
      ::new (static_cast<void*>(std::addressof(v_)))
          Storage(std::in_place_index<I>, std::forward<A>(a)...);
    } else {
      T built(std::forward<A>(a)...);
      if (owns_storage(v_.index())) destroy_storage();
      ::new (static_cast<void*>(std::addressof(v_)))
          Storage(std::in_place_index<I>, std::move(built));
    }
  }
  // Builds in this value's storage, which holds nothing that needs destroying, a copy of what
  // `o` holds (taken from it when Move). The kinds that own no storage are copied without the
  // variant's own constructor (a call through a table).
  template <bool Move>
  void take(std::conditional_t<Move, ReadyValue&, const ReadyValue&> o) {
    switch (o.v_.index()) {
      case 0:
        ::new (static_cast<void*>(std::addressof(v_)))
            Storage(std::in_place_index<0>, *std::get_if<0>(std::addressof(o.v_)));
        return;
      case 1:
        ::new (static_cast<void*>(std::addressof(v_)))
            Storage(std::in_place_index<1>, *std::get_if<1>(std::addressof(o.v_)));
        return;
      case 2:
        ::new (static_cast<void*>(std::addressof(v_)))
            Storage(std::in_place_index<2>, *std::get_if<2>(std::addressof(o.v_)));
        return;
      case 4:
        ::new (static_cast<void*>(std::addressof(v_))) Storage(std::in_place_index<4>);
        return;
      case 8:
        ::new (static_cast<void*>(std::addressof(v_)))
            Storage(std::in_place_index<8>, *std::get_if<8>(std::addressof(o.v_)));
        return;
      default:
        if constexpr (Move) {
          ::new (static_cast<void*>(std::addressof(v_))) Storage(std::move(o.v_));
        } else {
          ::new (static_cast<void*>(std::addressof(v_))) Storage(o.v_);
        }
    }
  }
  // The halves of append_string that build a new string.
  void append_to_short_or_shared(std::string_view tail);
  // The shared-string half of assign_string.
  void assign_long_string(std::string_view v);
  // Destroys what a kind that owns storage holds. Out of line, so that destroying a value of the
  // other kinds stays an inlined test.
  [[gnu::noinline]] void destroy_storage() noexcept;
  // Whether the kind at `index` owns storage (String, List, Dict, Exception), so that destroying
  // it needs the variant's own destructor; the other kinds are destroyed by doing nothing.
  static bool owns_storage(std::size_t index) {
    return index == 3 || index == 5 || index == 6 || index == 7 || index == 9 ||
           index == std::variant_npos;
  }

  // In a union so that the destructor runs the variant's destructor only for kinds that own
  // storage.
  union {
    Storage v_;
  };
};

class PromiseValue {
 public:
  PromiseValue() = default;                         // Ready(None)
  PromiseValue(ReadyValue v) : v_(std::move(v)) {}  // NOLINT: a ready value is a promise value
  [[nodiscard]] static PromiseValue pending(PromiseStateId id) {
    PromiseValue p;
    p.v_.v_.emplace<8>(detail::PendingSlot{id});
    return p;
  }
  // Ready holding an Exception with these fields.
  [[nodiscard]] static PromiseValue make_exception(std::string type_id, PromiseValue details);

  [[nodiscard]] bool is_pending() const { return v_.v_.index() == 8; }
  [[nodiscard]] bool is_ready() const { return !is_pending(); }
  // Requires is_ready().
  [[nodiscard]] const ReadyValue& ready() const { return v_; }
  [[nodiscard]] ReadyValue& ready() { return v_; }
  [[nodiscard]] ReadyValue take_ready() && { return std::move(v_); }
  // Requires is_pending().
  [[nodiscard]] PromiseStateId pending_id() const {
    return std::get_if<8>(std::addressof(v_.v_))->id;
  }

  [[nodiscard]] PromiseValue clone() const { return *this; }

  // Ready(<value>) or Pending(PromiseStateId(3)).
  [[nodiscard]] std::string debug() const;
  void append_debug(std::string& out) const;

  // Pending equals pending with the same id; pending never equals ready; ready by value.
  friend bool operator==(const PromiseValue& a, const PromiseValue& b);

 private:
  ReadyValue v_;
};

struct Dict::Entry {
  std::string key;
  PromiseValue value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

inline std::size_t Dict::size() const {
  return entries_.size();
}
inline bool Dict::empty() const {
  return entries_.empty();
}
inline const std::vector<Dict::Entry>& Dict::entries() const {
  return entries_;
}
inline PromiseValue& Dict::value_at(std::size_t pos) {
  return entries_[pos].value;
}

inline ReadyValue::ReadyValue() : v_(std::in_place_index<4>) {}
inline ReadyValue ReadyValue::from_int(std::int64_t v) {
  return ReadyValue(std::in_place_index<0>, v);
}
inline ReadyValue ReadyValue::from_float(double v) {
  return ReadyValue(std::in_place_index<1>, v);
}
inline ReadyValue ReadyValue::from_bool(bool v) {
  return ReadyValue(std::in_place_index<2>, v);
}
inline ReadyValue ReadyValue::from_string(std::string v) {
  if (v.size() <= short_string_bytes) return ReadyValue(std::in_place_index<3>, std::move(v));
  return ReadyValue(std::in_place_index<9>, std::in_place, std::move(v));
}
inline ReadyValue ReadyValue::none() {
  return ReadyValue();
}
inline ReadyValue ReadyValue::from_list(List v) {
  return ReadyValue(std::in_place_index<5>, std::in_place, std::move(v));
}
inline ReadyValue ReadyValue::from_dict(Dict v) {
  return ReadyValue(std::in_place_index<6>, std::in_place, std::move(v));
}
inline ReadyValue ReadyValue::clone() const {
  return *this;
}
inline const Exception& ReadyValue::as_exception() const {
  return std::get_if<7>(std::addressof(v_))->get();
}
inline Exception& ReadyValue::mutable_exception() {
  return std::get_if<7>(std::addressof(v_))->mutate();
}
inline std::uint64_t ReadyValue::held_bytes() const {
  switch (v_.index()) {
    case 3:
      return std::get_if<3>(std::addressof(v_))->size();
    case 9:
      return std::get_if<9>(std::addressof(v_))->get().size();
    case 5:
      return measured<5>().held.load(std::memory_order_relaxed);
    case 6:
      return measured<6>().held.load(std::memory_order_relaxed);
    case 7:
      return measured<7>().held.load(std::memory_order_relaxed);
    default:
      return 0;
  }
}
inline std::size_t ReadyValue::depth() const {
  switch (v_.index()) {
    case 5:
      return measured<5>().depth.load(std::memory_order_relaxed);
    case 6:
      return measured<6>().depth.load(std::memory_order_relaxed);
    case 7:
      return measured<7>().depth.load(std::memory_order_relaxed);
    default:
      return 0;
  }
}
inline bool ReadyValue::shares_payload() const {
  switch (v_.index()) {
    case 9:
      return std::get_if<9>(std::addressof(v_))->shared();
    case 5:
      return std::get_if<5>(std::addressof(v_))->shared();
    case 6:
      return std::get_if<6>(std::addressof(v_))->shared();
    case 7:
      return std::get_if<7>(std::addressof(v_))->shared();
    default:
      return false;
  }
}
inline const void* ReadyValue::payload_identity() const {
  switch (v_.index()) {
    case 9:
      return std::get_if<9>(std::addressof(v_))->identity();
    case 5:
      return std::get_if<5>(std::addressof(v_))->identity();
    case 6:
      return std::get_if<6>(std::addressof(v_))->identity();
    case 7:
      return std::get_if<7>(std::addressof(v_))->identity();
    default:
      return nullptr;
  }
}

inline ReadyValue::ReadyValue(const ReadyValue& o) {
  take<false>(o);
}
inline ReadyValue::ReadyValue(ReadyValue&& o) noexcept {
  take<true>(o);
}
inline ReadyValue& ReadyValue::operator=(const ReadyValue& o) {
  if (o.v_.index() == 0) {
    assign_int(*std::get_if<0>(std::addressof(o.v_)));
  } else {
    v_ = o.v_;
  }
  return *this;
}
inline ReadyValue& ReadyValue::operator=(ReadyValue&& o) noexcept {
  if (owns_storage(v_.index()) || owns_storage(o.v_.index())) {
    v_ = std::move(o.v_);
  } else if (this != &o) {
    take<true>(o);
  }
  return *this;
}
inline ReadyValue::~ReadyValue() {
  if (owns_storage(v_.index())) destroy_storage();
}

inline ReadyValue ReadyValue::from_exception(Exception v) {
  return ReadyValue(std::in_place_index<7>, std::in_place, std::move(v));
}

inline PromiseValue PromiseValue::make_exception(std::string type_id, PromiseValue details) {
  return PromiseValue{
      ReadyValue::from_exception(Exception{std::move(type_id), std::move(details)})};
}

inline bool operator==(const ReadyValue& a, const ReadyValue& b) {
  // A String may be held either way whatever its length (one changed in place keeps its place).
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  return a.v_ == b.v_;
}
inline bool operator==(const PromiseValue& a, const PromiseValue& b) {
  return a.v_ == b.v_;
}

// The payloads that several places of one stored blob hold (msgpack/shared_parts.hpp), for the
// snapshot's codec: given to a writer, a value whose payload is listed is written as a reference
// to its index; given to a reader, a reference reads as a copy of the value listed under its index,
// sharing its payload, so that a state read back shares what the stored one shared. The codec
// writes each payload in full before it lists it. One table per blob, on the thread that writes or
// reads it.
class SharedPayloads : public msgpack::SharedParts {
 public:
  // Writing: lists the payload of `v` under the next index (its position in the table).
  void list(const ReadyValue& v) { index_.emplace(v.payload_identity(), listed_++); }
  // Writing: the index of the payload of `v`, unless it is not listed.
  [[nodiscard]] std::optional<std::uint32_t> reference(const ReadyValue& v) const {
    const auto found = index_.find(v.payload_identity());
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }

  // Reading: the value read next goes under the next index.
  void add(ReadyValue v) { values_.push_back(std::move(v)); }
  // Reading: the value under `index`, or null.
  [[nodiscard]] const ReadyValue* at(std::uint32_t index) const {
    return index < values_.size() ? &values_[index] : nullptr;
  }
  [[nodiscard]] std::size_t size() const { return values_.size(); }

 private:
  std::unordered_map<const void*, std::uint32_t> index_;
  std::uint32_t listed_ = 0;
  std::vector<ReadyValue> values_;
};

}  // namespace trelvon::vm_value

namespace trelvon::msgpack {

template <>
struct Codec<vm_value::ReadyValue> {
  static constexpr std::string_view expecting = "enum ReadyValue";
  static void write(Writer& w, const vm_value::ReadyValue& v);
  [[nodiscard]] static Result<vm_value::ReadyValue> read(Reader& r);
  [[nodiscard]] static Result<vm_value::ReadyValue> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, expecting));
  }
};

template <>
struct Codec<vm_value::PromiseValue> {
  static constexpr std::string_view expecting = "enum PromiseValue";
  static void write(Writer& w, const vm_value::PromiseValue& v);
  [[nodiscard]] static Result<vm_value::PromiseValue> read(Reader& r);
  [[nodiscard]] static Result<vm_value::PromiseValue> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, expecting));
  }
};

template <>
struct Codec<vm_value::Dict> {
  static void write(Writer& w, const vm_value::Dict& d);
  [[nodiscard]] static Result<vm_value::Dict> read(Reader& r);
  [[nodiscard]] static Result<vm_value::Dict> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, "a map"));
  }
};

}  // namespace trelvon::msgpack
