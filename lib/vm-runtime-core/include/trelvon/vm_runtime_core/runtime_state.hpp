// The whole state of one VM instance: ready frames, promises, parked selects and the effect
// counter, with the operations that change it outside single instructions (creating and
// settling promises, waking parked frames, register files, handler blocks, typed raises).
//
//   RuntimeState state;
//   auto id = state.promise_states.push_waiting();
//   if (auto r = state.resolve_promise(id, PromiseValue::ready(...)); !r) { ... r.error() ... }
//
// Thread safety: none. A RuntimeState belongs to one instance and is touched only by the one
// thread that drives it; nothing here locks, waits or allocates beyond the values it stores.
//
// Faults of an executable (a register outside the register file, a promise id that does not
// exist) never touch memory outside the containers: every access is bounds-checked and reported
// as a result, never as undefined behaviour.
#pragma once

#include <trelvon/vm_bytecode_core/ids.hpp>
#include <trelvon/vm_exception_handler/exception_handler.hpp>
#include <trelvon/vm_runtime_exception/exception.hpp>
#include <trelvon/vm_runtime_promise_core/promise_state_id.hpp>
#include <trelvon/vm_value/value.hpp>

#include <tl/expected.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace trelvon::vm_runtime_core {

using vm_bytecode_core::FunctionId;
using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;
using vm_exception_handler::ExceptionHandler;
using vm_runtime_promise_core::PromiseStateId;
using vm_value::Exception;
using vm_value::PromiseValue;
using vm_value::ReadyValue;

// An exception whose details are ready: how an exception leaves or enters the VM.
using ReadyException = vm_runtime_exception::Exception<vm_value::ReadyValue>;

// Identifier of a parked select; dense from 0, never reused.
struct SelectStateId {
  std::uint64_t value = 0;
  friend bool operator==(SelectStateId, SelectStateId) = default;
  friend auto operator<=>(SelectStateId, SelectStateId) = default;
};

// A frame may hold at most this many registers (2^20, 48 MiB of empty slots at most). The
// compiler allocates registers per local and temporary, so real functions stay far below; a
// larger `num_regs` can only come from a damaged or forged executable and is refused instead
// of being allocated.
inline constexpr std::uint64_t max_registers = std::uint64_t{1} << 20;

struct TooManyRegistersError {
  std::uint64_t num_regs = 0;
  std::string message() const;
  std::string debug() const;
  friend bool operator==(const TooManyRegistersError&, const TooManyRegistersError&) = default;
};

// A frame's register file: one optional value per register. An empty register holds nothing,
// which is not the workflow value None.
class Registers {
 public:
  using Slot = std::optional<PromiseValue>;

  Registers() = default;
  explicit Registers(std::vector<Slot> slots) : slots_(std::move(slots)) {}

  // The arguments in registers 0.., then empty registers up to `num_regs`. More arguments than
  // registers keep every argument. Fails when `num_regs` (or the argument count) is above
  // `max_registers`.
  [[nodiscard]] static tl::expected<Registers, TooManyRegistersError> new_for_fn_call(
      std::uint64_t num_regs, std::vector<PromiseValue> args);

  std::size_t size() const { return slots_.size(); }
  bool contains(RegisterId id) const { return id.value < slots_.size(); }

  // Null when the register is outside the file.
  const Slot* get(RegisterId id) const {
    return id.value < slots_.size() ? &slots_[id.value] : nullptr;
  }
  Slot* get_mut(RegisterId id) { return id.value < slots_.size() ? &slots_[id.value] : nullptr; }

  // Replaces the content of a register; false (and nothing changed) outside the file.
  [[nodiscard]] bool set(RegisterId id, PromiseValue value) {
    if (id.value >= slots_.size()) return false;
    slots_[id.value] = std::move(value);
    return true;
  }

  const std::vector<Slot>& slots() const { return slots_; }
  std::vector<Slot>& slots() { return slots_; }

  friend bool operator==(const Registers&, const Registers&) = default;

 private:
  std::vector<Slot> slots_;
};

// A frame's stack of handler blocks; the last block is the innermost.
class ExceptionHandlers {
 public:
  using Block = std::vector<ExceptionHandler>;

  ExceptionHandlers() = default;
  explicit ExceptionHandlers(std::vector<Block> blocks) : blocks_(std::move(blocks)) {}

  void push(Block block) { blocks_.push_back(std::move(block)); }

  // Searches from the innermost block outward, within a block in order; a handler matches when
  // its type list is empty or holds the name byte for byte. On a match the matching block and
  // every block inside it are removed and the handler is returned; otherwise nothing changes.
  std::optional<ExceptionHandler> take_matching(std::string_view type_name);
  // The handler `take_matching` would take, without changing anything; null when none matches.
  [[nodiscard]] const ExceptionHandler* find_matching(std::string_view type_name) const;

  // Removes the `count` innermost blocks; false (nothing removed) when fewer exist.
  [[nodiscard]] bool pop(std::uint64_t count);

  const std::vector<Block>& blocks() const { return blocks_; }
  std::vector<Block>& blocks() { return blocks_; }

  friend bool operator==(const ExceptionHandlers&, const ExceptionHandlers&) = default;

 private:
  std::vector<Block> blocks_;
};

struct TopLevel {
  friend bool operator==(TopLevel, TopLevel) = default;
};
struct FnCall {
  PromiseStateId ret;
  friend bool operator==(FnCall, FnCall) = default;
};
using FrameKind = std::variant<TopLevel, FnCall>;

// What a failed value operation yields for the workflow: an exception type name and a message.
struct IntermediateException {
  std::string_view type_name;
  std::string message;
};

template <typename E>
concept TypedException = requires(const E& e) {
  { e.into_intermediate_exception() } -> std::convertible_to<IntermediateException>;
};

// A typed error that can name its exception type without building its message.
template <typename E>
concept NamedTypedException = TypedException<E> && requires(const E& e) {
  { e.type_name() } -> std::convertible_to<std::string_view>;
};

// A frame's pending exception, or none. Held through a pointer: an exception is rare while a
// frame is moved several times per call, and a frame is then smaller by the exception's size.
// Reads as an optional exception; copies are deep.
class PendingException {
 public:
  PendingException() = default;
  PendingException(std::nullopt_t) {}  // NOLINT: none pending, as an empty optional
  PendingException(Exception e)        // NOLINT: an exception is pending wherever one is given
      : p_(std::make_unique<Exception>(std::move(e))) {}
  PendingException(std::optional<Exception> e)  // NOLINT: reads as the optional it holds
      : p_(e ? std::make_unique<Exception>(std::move(*e)) : nullptr) {}
  PendingException(const PendingException& o)
      : p_(o.p_ ? std::make_unique<Exception>(*o.p_) : nullptr) {}
  PendingException(PendingException&&) noexcept = default;
  PendingException& operator=(const PendingException& o) {
    if (this != &o) *this = PendingException(o);
    return *this;
  }
  PendingException& operator=(PendingException&&) noexcept = default;
  PendingException& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  // Each requires has_value().
  const Exception& operator*() const { return *p_; }
  Exception& operator*() { return *p_; }
  const Exception* operator->() const { return p_.get(); }
  Exception* operator->() { return p_.get(); }

  Exception& emplace(Exception e) {
    p_ = std::make_unique<Exception>(std::move(e));
    return *p_;
  }
  void reset() { p_.reset(); }

  friend void swap(PendingException& a, PendingException& b) noexcept { a.p_.swap(b.p_); }

  friend bool operator==(const PendingException& a, const PendingException& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<Exception> p_;
};

// One activation of a function.
struct Frame {
  FunctionId func;
  StateId state;
  Registers regs;
  PendingException exception;
  ExceptionHandlers exception_handler_blocks;
  FrameKind kind;

  // Makes `e` the pending exception unless one is pending already (then `e` is dropped).
  void set_exception_if_none(Exception e) {
    if (!exception) exception.emplace(std::move(e));
  }

  // Builds the exception {type name, ready String message} of a typed error and makes it the
  // pending one unless one is pending already.
  //
  // When a handler of this frame takes the exception without binding it to a register, nothing
  // can ever read its message: the message is then not built (details None), since the
  // exception is dropped when it is bubbled, before anything else runs.
  template <TypedException E>
  void raise_typed_exception(const E& error) {
    if (exception) return;
    if constexpr (NamedTypedException<E>) {
      std::string_view type_name = error.type_name();
      const ExceptionHandler* handler = exception_handler_blocks.find_matching(type_name);
      if (handler && !handler->exception_dst) {
        exception.emplace(Exception{std::string(type_name), PromiseValue()});
        return;
      }
    }
    IntermediateException ie = error.into_intermediate_exception();
    exception.emplace(Exception{std::string(ie.type_name),
                                PromiseValue(ReadyValue::from_string(std::move(ie.message)))});
  }

  friend bool operator==(const Frame&, const Frame&) = default;
};

struct ResumeWithValue {
  RegisterId dst;
  friend bool operator==(ResumeWithValue, ResumeWithValue) = default;
};
struct ResumeSelectArm {
  friend bool operator==(ResumeSelectArm, ResumeSelectArm) = default;
};

template <typename Resumer>
struct Continuation {
  Frame prepared_resume_frame;
  Resumer resumer;
  friend bool operator==(const Continuation&, const Continuation&) = default;
};

// Resume a frame at once (await or select on a promise already settled). `immediate_resume`
// returns false, changing nothing, when `dst` is outside the frame's register file.
[[nodiscard]] bool immediate_resume(Frame& frame, StateId resume, RegisterId dst,
                                    PromiseValue value);
void immediate_raise_exception(Frame& frame, StateId resume, Exception exception);

// The runtime's select arm: where the value goes and where the frame resumes.
struct SelectArm {
  RegisterId dst;
  StateId resume;
  friend bool operator==(SelectArm, SelectArm) = default;
};

struct SelectStateClaim {
  SelectStateId select_state_id;
  SelectArm arm;
  friend bool operator==(SelectStateClaim, SelectStateClaim) = default;
};

struct AwaitWaiter {
  AwaitWaiter(Continuation<ResumeWithValue>&& c)  // NOLINT: a continuation is a waiter
      : continuation(std::move(c)) {}
  AwaitWaiter(const Continuation<ResumeWithValue>& c)  // NOLINT: a continuation is a waiter
      : continuation(c) {}
  // Parks `frame` directly, without an intermediate continuation.
  explicit AwaitWaiter(Frame&& frame, ResumeWithValue resumer)
      : continuation{std::move(frame), resumer} {}

  Continuation<ResumeWithValue> continuation;
  friend bool operator==(const AwaitWaiter&, const AwaitWaiter&) = default;
};
struct SelectWaiter {
  SelectStateClaim claim;
  friend bool operator==(const SelectWaiter&, const SelectWaiter&) = default;
};
using PromiseWaiter = std::variant<AwaitWaiter, SelectWaiter>;

struct Waiting {
  std::vector<PromiseWaiter> waiters;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct Resolved {
  PromiseValue value;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};
// The exception of a rejected promise, held through a pointer: rejections are rare, and every
// promise's entry in the table is then no larger than a resolved value needs. Reads as the
// exception it holds; copies are deep.
class BoxedException {
 public:
  BoxedException(Exception e)  // NOLINT: an exception is stored boxed wherever one is given
      : p_(std::make_unique<Exception>(std::move(e))) {}
  BoxedException(const BoxedException& o) : p_(std::make_unique<Exception>(*o.p_)) {}
  BoxedException(BoxedException&&) noexcept = default;
  BoxedException& operator=(const BoxedException& o) {
    if (this != &o) p_ = std::make_unique<Exception>(*o.p_);
    return *this;
  }
  BoxedException& operator=(BoxedException&&) noexcept = default;

  const Exception& get() const { return *p_; }
  Exception& get() { return *p_; }
  operator const Exception&() const { return *p_; }  // NOLINT: reads as the exception
  const Exception* operator->() const { return p_.get(); }
  Exception* operator->() { return p_.get(); }

  friend bool operator==(const BoxedException& a, const BoxedException& b) {
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<Exception> p_;
};

struct Rejected {
  BoxedException exception;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
using SettledPromiseState = std::variant<Resolved, Rejected>;
struct Settled {
  SettledPromiseState settled;
  friend bool operator==(const Settled&, const Settled&) = default;
};
using PromiseState = std::variant<Waiting, Settled>;
// Every call adds one entry to the promise table, kept while the run can reach it.
static_assert(sizeof(PromiseState) <= sizeof(PromiseValue) + 16);

struct PromiseStateNotFoundError {
  PromiseStateId promise_state_id;
  std::string debug() const;
  friend bool operator==(PromiseStateNotFoundError, PromiseStateNotFoundError) = default;
};

// A waiter of the promise would receive the value in a register outside its frame's register
// file. Interpreters never park such a waiter; only a damaged snapshot holds one. Nothing is
// changed when this is reported.
struct WaiterRegisterOutOfRangeError {
  PromiseStateId promise_state_id;
  RegisterId register_id;
  std::string debug() const;
  friend bool operator==(WaiterRegisterOutOfRangeError, WaiterRegisterOutOfRangeError) = default;
};

// Failure of settling a promise; `AlreadySettled` hands the value or exception back.
template <typename T>
struct AlreadySettled {
  T given;
  friend bool operator==(const AlreadySettled&, const AlreadySettled&) = default;
};
template <typename T>
using SettlePromiseError =
    std::variant<PromiseStateNotFoundError, AlreadySettled<T>, WaiterRegisterOutOfRangeError>;

template <typename T>
std::string debug(const SettlePromiseError<T>& e) {
  if (auto* nf = std::get_if<PromiseStateNotFoundError>(&e)) {
    return "PromiseStateNotFound(" + nf->debug() + ")";
  }
  if (auto* wr = std::get_if<WaiterRegisterOutOfRangeError>(&e)) {
    return "WaiterRegisterOutOfRange(" + wr->debug() + ")";
  }
  return "AlreadySettled(" + std::get<AlreadySettled<T>>(e).given.debug() + ")";
}

// A forward iterator over a container indexed by position (`operator[]`); two iterators are
// equal when they stand at the same position.
template <typename Container, typename Ref>
class IndexIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::remove_cvref_t<Ref>;
  using difference_type = std::ptrdiff_t;
  using pointer = std::remove_reference_t<Ref>*;
  using reference = Ref;

  IndexIterator() = default;
  IndexIterator(Container* c, std::size_t i) : c_(c), i_(i) {}
  reference operator*() const { return (*c_)[i_]; }
  pointer operator->() const { return &(*c_)[i_]; }
  IndexIterator& operator++() {
    ++i_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator old = *this;
    ++i_;
    return old;
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.i_ == b.i_; }

 private:
  Container* c_ = nullptr;
  std::size_t i_ = 0;
};

// A double-ended queue in one ring of slots that grows by doubling: pushing at either end and
// popping at the front allocate nothing while the ring has room, so frames that pass through it
// one call after another reuse the same slots. Growing moves the elements into the new ring, so
// a reference to an element is valid only until the next push.
template <typename T>
class RingQueue {
 public:
  using value_type = T;
  using iterator = IndexIterator<RingQueue, T&>;
  using const_iterator = IndexIterator<const RingQueue, const T&>;

  RingQueue() = default;
  RingQueue(const RingQueue& o) : RingQueue() {
    reserve_exact(o.size_);
    for (const T& v : o) push_back(v);
  }
  RingQueue(RingQueue&& o) noexcept
      : slots_(std::exchange(o.slots_, nullptr)),
        capacity_(std::exchange(o.capacity_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  RingQueue& operator=(const RingQueue& o) {
    if (this != &o) *this = RingQueue(o);
    return *this;
  }
  RingQueue& operator=(RingQueue&& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(capacity_, o.capacity_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~RingQueue() {
    clear();
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Each requires a non-empty queue, or i < size().
  T& operator[](std::size_t i) { return slots_[(head_ + i) & (capacity_ - 1)]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (capacity_ - 1)]; }
  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow();
    T* slot = &slots_[(head_ + size_) & (capacity_ - 1)];
    ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }

  template <typename... Args>
  T& emplace_front(Args&&... args) {
    if (size_ == capacity_) grow();
    std::size_t at = (head_ + capacity_ - 1) & (capacity_ - 1);
    T* slot = &slots_[at];
    ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
    head_ = at;
    ++size_;
    return *slot;
  }
  void push_front(const T& v) { emplace_front(v); }
  void push_front(T&& v) { emplace_front(std::move(v)); }

  // Requires a non-empty queue.
  void pop_front() {
    slots_[head_].~T();
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
  }

  // Destroys every element and keeps the room.
  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  friend bool operator==(const RingQueue& a, const RingQueue& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // A workflow's ready queue rarely holds more than a few frames. A first ring of 4 is a small
  // block, which the C library serves from its per-thread cache; a first ring of 16 (over 1 KiB)
  // was a large one, and every new instance's allocation of it first merged the heap's freed
  // small blocks.
  static constexpr std::size_t first_capacity = 4;

  void grow() { reserve_exact(capacity_ == 0 ? first_capacity : capacity_ * 2); }

  // Moves the elements, front first, into a ring of at least `wanted` slots (a power of two).
  void reserve_exact(std::size_t wanted) {
    if (wanted <= capacity_) return;
    std::size_t capacity = std::bit_ceil(std::max(wanted, first_capacity));
    T* slots = std::allocator<T>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      T& from = (*this)[i];
      ::new (static_cast<void*>(slots + i)) T(std::move(from));
      from.~T();
    }
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The promises of the instance that it can still reach, by id, with the next id to give.
// Ids are given in ascending order and never again: a promise whose entry was dropped
// (`drop_if`, once nothing can read it) leaves its id taken, and no new promise aliases it. The
// entries are kept in ascending id order in one array, so the table holds what the run can
// reach, not every promise it ever made; looking an id up takes one comparison where the ids
// after it were all kept (the promises a frame works with are its latest), a binary search
// otherwise.
class PromiseStates {
 public:
  PromiseStates() = default;
  // The entries of ids 0, 1, ... in order.
  explicit PromiseStates(std::vector<PromiseState> states) {
    for (auto& s : states) append(std::move(s));
  }
  PromiseStates(const PromiseStates&) = default;
  PromiseStates& operator=(const PromiseStates&) = default;
  // A moved-from table is empty and listed anew from its first entry.
  PromiseStates(PromiseStates&& o) noexcept
      : ids_(std::move(o.ids_)),
        states_(std::move(o.states_)),
        next_id_(std::exchange(o.next_id_, 0)),
        maybe_waiting_(std::move(o.maybe_waiting_)),
        listed_(std::exchange(o.listed_, 0)) {
    o.ids_.clear();
    o.states_.clear();
    o.maybe_waiting_.clear();
  }
  PromiseStates& operator=(PromiseStates&& o) noexcept {
    if (this == &o) return *this;
    ids_ = std::move(o.ids_);
    states_ = std::move(o.states_);
    next_id_ = std::exchange(o.next_id_, 0);
    maybe_waiting_ = std::move(o.maybe_waiting_);
    listed_ = std::exchange(o.listed_, 0);
    o.ids_.clear();
    o.states_.clear();
    o.maybe_waiting_.clear();
    return *this;
  }

  // Appends a Waiting promise without waiters under the next id.
  PromiseStateId push_waiting() { return append(PromiseState(std::in_place_type<Waiting>)); }
  // Appends `state` under the next id.
  PromiseStateId append(PromiseState state) {
    ids_.push_back(next_id_);
    states_.push_back(std::move(state));
    return PromiseStateId{next_id_++};
  }
  // Puts `state` under `id`, which must be at least the next id (a stored table read back): the
  // ids between stay taken, and the next id follows `id`.
  void append_at(PromiseStateId id, PromiseState state) {
    next_id_ = id.value;
    (void)append(std::move(state));
  }

  // Takes every id below `id` as given, when it is above the next id (a stored table read back
  // whose last promises were dropped).
  void set_next_id(PromiseStateId id) { next_id_ = std::max(next_id_, id.value); }

  // The id the next promise gets: every id below it was given once.
  PromiseStateId next_id() const { return PromiseStateId{next_id_}; }
  // Whether `id` was given (whether or not its entry is still kept).
  bool issued(PromiseStateId id) const { return id.value < next_id_; }
  // The entries kept.
  std::size_t entries() const { return ids_.size(); }

  // Null when `id` has no entry: never given, or dropped. The pointer is valid until the next
  // append or drop.
  const PromiseState* get(PromiseStateId id) const {
    const std::size_t at = find(id.value);
    return at < ids_.size() ? &states_[at] : nullptr;
  }
  PromiseState* get_mut(PromiseStateId id) {
    const std::size_t at = find(id.value);
    return at < ids_.size() ? &states_[at] : nullptr;
  }

  // The kept entries in ascending id order: ids()[k] is the id of states()[k].
  const std::vector<std::uint64_t>& ids() const { return ids_; }
  const std::vector<PromiseState>& states() const { return states_; }
  // The position of `id` in ids() and states(), or entries() when it has no entry.
  std::size_t position(PromiseStateId id) const { return find(id.value); }

  // Drops every entry for which `drop(id, state)` is true; the others keep their order. Their
  // ids stay taken. Answers how many were dropped.
  template <typename Pred>
  std::size_t drop_if(Pred drop) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < ids_.size(); ++k) {
      if (drop(ids_[k], static_cast<const PromiseState&>(states_[k]))) continue;
      if (kept != k) {
        ids_[kept] = ids_[k];
        states_[kept] = std::move(states_[k]);
      }
      ++kept;
    }
    const std::size_t dropped = ids_.size() - kept;
    ids_.resize(kept);
    states_.resize(kept);
    return dropped;
  }

  // Ids of every Waiting promise, ascending. The work is in proportion to the promises waiting,
  // settled or added since the last listing, not to every promise the instance ever had: the
  // ids that may still wait are kept between listings, and an entry is looked at once more only
  // while it waits. That holds because a promise that is settled never waits again (and a
  // dropped one was settled); entries appended by any path are picked up at the next listing.
  // The kept ids are no part of the value (equality ignores them) and are updated by this const
  // listing, so a state is listed by one thread at a time, as it is stepped.
  const std::vector<std::uint64_t>& waiting_ids() const;
  // The ids kept between listings as possibly waiting: after a listing, those that wait.
  std::size_t kept_waiting_ids() const { return maybe_waiting_.size(); }

  friend bool operator==(const PromiseStates& a, const PromiseStates& b) {
    return a.next_id_ == b.next_id_ && a.ids_ == b.ids_ && a.states_ == b.states_;
  }

 private:
  // The position of `id` in `ids_`, or ids_.size() when it has no entry. With n entries and
  // the next id N, the entries after `id` are at most N - 1 - id, so `id` sits at n - (N - id)
  // or later, and at `id` or earlier.
  std::size_t find(std::uint64_t id) const {
    const std::size_t n = ids_.size();
    if (id >= next_id_ || n == 0) return n;
    const std::uint64_t after = next_id_ - id;
    std::size_t lo = after > n ? 0 : n - after;
    if (ids_[lo] == id) return lo;
    std::size_t hi = std::min<std::uint64_t>(id, n - 1);
    if (ids_[hi] == id) return hi;
    // Neither end holds it: it lies strictly between them, if anywhere.
    auto it = std::lower_bound(ids_.begin() + static_cast<std::ptrdiff_t>(lo),
                               ids_.begin() + static_cast<std::ptrdiff_t>(hi), id);
    if (it == ids_.begin() + static_cast<std::ptrdiff_t>(hi)) return n;
    return *it == id ? static_cast<std::size_t>(it - ids_.begin()) : n;
  }

  std::vector<std::uint64_t> ids_;
  std::vector<PromiseState> states_;
  std::uint64_t next_id_ = 0;
  // Ids below `listed_`, ascending, that were waiting at the last listing.
  mutable std::vector<std::uint64_t> maybe_waiting_;
  mutable std::uint64_t listed_ = 0;
};

class SelectStates {
 public:
  SelectStates() = default;
  SelectStates(SelectStateId next,
               std::map<SelectStateId, Continuation<ResumeSelectArm>> continuations)
      : next_select_state_id_(next), continuations_(std::move(continuations)) {}

  // Stores the continuation under the next id and returns that id.
  SelectStateId insert(Continuation<ResumeSelectArm> continuation);

  SelectStateId next_select_state_id() const { return next_select_state_id_; }
  const std::map<SelectStateId, Continuation<ResumeSelectArm>>& continuations() const {
    return continuations_;
  }
  std::map<SelectStateId, Continuation<ResumeSelectArm>>& continuations() { return continuations_; }

  friend bool operator==(const SelectStates&, const SelectStates&) = default;

 private:
  SelectStateId next_select_state_id_{};
  std::map<SelectStateId, Continuation<ResumeSelectArm>> continuations_;
};

// An instance holds at most this many live frames: the top-level frame and every called
// function's frame that has not yet returned or raised, wherever it is (ready, parked on a
// promise or a select, or being stepped). A call beyond the limit does not start; it raises
// "RecursionError" in the calling frame, as Python does beyond its recursion limit. Python's
// default recursion limit is 1000 frames of one call chain; here the count also holds calls
// running side by side (parallel calls, spreads over a collection), so the limit is ten times
// that: every recursion Python allows by default fits with room for wide fan-outs, while an
// endless recursion stops long before it exhausts the node's memory.
inline constexpr std::uint64_t max_live_frames = 10000;

// The number of live frames of an instance, derived from the state and kept beside it so that a
// call need not count them. It is not part of the state's value: equality ignores it and
// snapshots do not store it. It is unknown in a state built or decoded from its fields, and is
// counted once when a call first needs it.
class LiveFrameCount {
 public:
  const std::optional<std::uint64_t>& known() const { return known_; }
  void set(std::uint64_t count) { known_ = count; }
  void decrement() {
    if (known_ && *known_ > 0) --*known_;
  }

  friend bool operator==(const LiveFrameCount&, const LiveFrameCount&) { return true; }

 private:
  std::optional<std::uint64_t> known_;
};

// Register files of ended frames and waiter lists of settled promises, kept for reuse so that a
// call and an await need not allocate them anew. Not part of the state's value: equality ignores
// it, a copy starts empty and snapshots do not store it.
class SpareStorage {
 public:
  SpareStorage() = default;
  SpareStorage(const SpareStorage&) {}
  SpareStorage& operator=(const SpareStorage&) { return *this; }
  SpareStorage(SpareStorage&&) noexcept = default;
  SpareStorage& operator=(SpareStorage&&) noexcept = default;

  // An empty vector; it has the room of one given back earlier, when one is kept.
  std::vector<Registers::Slot> take_slots() { return take(slots_); }
  std::vector<PromiseWaiter> take_waiters() { return take(waiters_); }
  // Empties `v` and keeps its room, unless it has none or enough are kept already.
  void give_slots(std::vector<Registers::Slot>&& v) { give(slots_, std::move(v)); }
  void give_waiters(std::vector<PromiseWaiter>&& v) { give(waiters_, std::move(v)); }

  friend bool operator==(const SpareStorage&, const SpareStorage&) { return true; }

 private:
  static constexpr std::size_t max_kept = 16;

  template <typename T>
  static std::vector<T> take(std::vector<std::vector<T>>& kept) {
    if (kept.empty()) return {};
    std::vector<T> v = std::move(kept.back());
    kept.pop_back();
    return v;
  }
  template <typename T>
  static void give(std::vector<std::vector<T>>& kept, std::vector<T>&& v) {
    if (v.capacity() == 0 || kept.size() >= max_kept) return;
    v.clear();
    kept.push_back(std::move(v));
  }

  std::vector<std::vector<Registers::Slot>> slots_;
  std::vector<std::vector<PromiseWaiter>> waiters_;
};

struct RuntimeState {
  RingQueue<Frame> ready;
  PromiseStates promise_states;
  SelectStates select_states;
  std::uint64_t effect_counter = 0;
  LiveFrameCount live_frame_count;
  SpareStorage spare_storage{};

  // Settles the Waiting promise `id` and wakes its waiters in registration order: each woken
  // frame gets its own copy of the value (or the exception, pending unless the frame already
  // has one) and goes to the back of `ready`; a select claim whose select has already been
  // taken is skipped.
  [[nodiscard]] tl::expected<void, SettlePromiseError<PromiseValue>> resolve_promise(
      PromiseStateId id, PromiseValue value);
  [[nodiscard]] tl::expected<void, SettlePromiseError<Exception>> reject_promise(
      PromiseStateId id, Exception exception);

  // Ids of every Waiting promise, ascending (PromiseStates::waiting_ids: in proportion to the
  // promises that wait, not to every promise of the run).
  std::vector<PromiseStateId> waiting_promise_ids() const;

  // Frames held by the state: in `ready`, in await waiters and in select continuations (a
  // frame being stepped is in none of them). Walks the waiting promises.
  std::uint64_t count_held_frames() const;

  // Accounts for a new frame started by the frame being stepped, which counts as live too.
  // False, with no frame accounted for, when the instance already holds `max_live_frames`.
  [[nodiscard]] bool reserve_frame();
  // Accounts for the end of the frame being stepped (it returned or raised out of its function).
  void release_frame() { live_frame_count.decrement(); }

  friend bool operator==(const RuntimeState&, const RuntimeState&) = default;
};

}  // namespace trelvon::vm_runtime_core
