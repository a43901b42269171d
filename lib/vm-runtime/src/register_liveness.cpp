#include <trelvon/vm_runtime/register_liveness.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace trelvon::vm_runtime {

namespace {

namespace core = vm_instructions_coreset;
namespace ext = vm_instructions_extcallset;
namespace pure = vm_instructions_pureset;
using RegisterId = vm_bytecode_core::RegisterId;

// A function is analysed when its registers times its states stay within this many bits (32 MiB
// of sets at most); larger ones, which only a forged executable has, get no lists.
constexpr std::uint64_t max_analysed_bits = std::uint64_t{1} << 28;

// A set of registers as a bit per register.
class Bits {
 public:
  explicit Bits(std::size_t words = 0) : w_(words, 0) {}
  void set(std::uint64_t r) { w_[r >> 6] |= std::uint64_t{1} << (r & 63); }
  void reset(std::uint64_t r) { w_[r >> 6] &= ~(std::uint64_t{1} << (r & 63)); }
  bool test(std::uint64_t r) const { return (w_[r >> 6] >> (r & 63)) & 1; }
  void merge(const Bits& o) {
    for (std::size_t k = 0; k < w_.size(); ++k) w_[k] |= o.w_[k];
  }
  void clear() { std::fill(w_.begin(), w_.end(), 0); }
  friend bool operator==(const Bits&, const Bits&) = default;

 private:
  std::vector<std::uint64_t> w_;
};

// What one instruction reads, writes on its way to its successors, and where it may go.
struct Shape {
  std::vector<std::uint64_t> uses;
  std::vector<std::uint64_t> defs;
  std::vector<std::uint64_t> targets;  // states it may continue at
  bool falls_through = false;          // it may go on with the next instruction
};

Shape shape_of(const vm_instructions_fullset::FullSet& instruction) {
  Shape s;
  auto use = [&](RegisterId r) { s.uses.push_back(r.value); };
  auto def = [&](RegisterId r) { s.defs.push_back(r.value); };
  if (const auto* p = std::get_if<pure::PureSet>(&instruction.instruction)) {
    s.falls_through = true;
    std::visit(
        [&](const auto& i) {
          using T = std::decay_t<decltype(i)>;
          if constexpr (std::is_same_v<T, pure::LoadConst>) {
            def(i.dst);
          } else if constexpr (std::is_same_v<T, pure::Copy> || std::is_same_v<T, pure::Length>) {
            use(i.src);
            def(i.dst);
          } else if constexpr (std::is_same_v<T, pure::Binary>) {
            use(i.op.a);
            use(i.op.b);
            def(i.op.dst);
          } else if constexpr (std::is_same_v<T, pure::Unary>) {
            use(i.op.src);
            def(i.op.dst);
          } else if constexpr (std::is_same_v<T, pure::Index>) {
            use(i.object);
            use(i.index);
            def(i.dst);
          } else if constexpr (std::is_same_v<T, pure::Dot>) {
            use(i.object);
            def(i.dst);
          } else if constexpr (std::is_same_v<T, pure::MakeList>) {
            for (auto r : i.items) use(r);
            def(i.dst);
          } else if constexpr (std::is_same_v<T, pure::ListAppend>) {
            use(i.list);
            use(i.item);
            def(i.dst);
          } else if constexpr (std::is_same_v<T, pure::MakeDict>) {
            for (const auto& e : i.entries) {
              use(e.key);
              use(e.value);
            }
            def(i.dst);
          } else if constexpr (std::is_same_v<T, pure::MakeException>) {
            use(i.type_id);
            use(i.details);
            def(i.dst);
          }
        },
        p->instruction);
    return s;
  }
  if (const auto* e = std::get_if<ext::ExtCallSet>(&instruction.instruction)) {
    if (const auto* a = std::get_if<ext::ActionCall>(&e->instruction)) {
      for (auto r : a->args) use(r);
      def(a->dst);
      s.targets.push_back(a->resume.value);
    } else {
      const auto& sl = std::get<ext::Sleep>(e->instruction);
      use(sl.duration);
      def(sl.dst);
      s.targets.push_back(sl.resume.value);
    }
    return s;
  }
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, core::Call>) {
          for (auto r : i.args) use(r);
          def(i.dst);
          s.falls_through = true;
        } else if constexpr (std::is_same_v<T, core::Await>) {
          // The destination is written where the frame resumes, if at all: not counted as
          // written here.
          use(i.src);
          s.targets.push_back(i.resume.value);
        } else if constexpr (std::is_same_v<T, core::Select>) {
          for (const auto& arm : i.arms) {
            use(arm.src);
            s.targets.push_back(arm.resume.value);
          }
        } else if constexpr (std::is_same_v<T, core::PushExceptionHandlers> ||
                             std::is_same_v<T, core::PopExceptionHandlers>) {
          s.falls_through = true;
        } else if constexpr (std::is_same_v<T, core::Jump>) {
          s.targets.push_back(i.target_state.value);
        } else if constexpr (std::is_same_v<T, core::JumpIf>) {
          use(i.cond);
          s.targets.push_back(i.target_state.value);
          s.falls_through = true;
        } else if constexpr (std::is_same_v<T, core::Raise> || std::is_same_v<T, core::Return>) {
          use(i.src);
        }
      },
      std::get<core::CoreSet>(instruction.instruction).instruction);
  return s;
}

std::vector<std::vector<RegisterId>> analyse(const vm_instructions_fullset::Function& f) {
  const std::size_t n_states = f.states.size();
  std::vector<std::vector<Shape>> shapes(n_states);
  std::uint64_t regs = f.num_regs;
  std::vector<std::uint64_t> handlers;
  for (std::size_t s = 0; s < n_states; ++s) {
    for (const auto& instruction : f.states[s].instructions) {
      Shape sh = shape_of(instruction);
      // Going on at its own state is going on with the next instruction, as the step loop
      // takes it.
      for (auto t : sh.targets) sh.falls_through = sh.falls_through || t == s;
      for (auto r : sh.uses) regs = std::max(regs, r + 1);
      for (auto r : sh.defs) regs = std::max(regs, r + 1);
      if (const auto* c = std::get_if<core::CoreSet>(&instruction.instruction)) {
        if (const auto* push = std::get_if<core::PushExceptionHandlers>(&c->instruction)) {
          for (const auto& h : push->handlers) {
            handlers.push_back(h.handler_state.value);
            if (h.exception_dst) regs = std::max(regs, h.exception_dst->value + 1);
          }
        }
      }
      shapes[s].push_back(std::move(sh));
    }
  }
  std::vector<std::vector<RegisterId>> out(n_states);
  if (regs == 0 || regs > (max_analysed_bits / std::max<std::size_t>(n_states, 1))) return out;
  const std::size_t words = (regs + 63) / 64;

  // Live on entry to each state, grown until nothing changes.
  std::vector<Bits> entry(n_states, Bits(words));
  Bits exceptional(words), live(words), next(words);
  auto successors = [&](std::size_t s, std::size_t i, const Shape& sh, const Bits& after) {
    next.clear();
    if (sh.falls_through && i + 1 < shapes[s].size()) next.merge(after);
    for (auto t : sh.targets) {
      if (t < n_states) next.merge(entry[t]);
    }
  };
  for (bool changed = true; changed;) {
    changed = false;
    exceptional.clear();
    for (auto h : handlers) {
      if (h < n_states) exceptional.merge(entry[h]);
    }
    for (std::size_t s = n_states; s-- > 0;) {
      live.clear();
      for (std::size_t i = shapes[s].size(); i-- > 0;) {
        const Shape& sh = shapes[s][i];
        successors(s, i, sh, live);
        for (auto r : sh.defs) next.reset(r);
        next.merge(exceptional);
        for (auto r : sh.uses) next.set(r);
        std::swap(live, next);
      }
      if (!(live == entry[s])) {
        entry[s] = live;
        changed = true;
      }
    }
  }

  // With the sets settled: at the start of each state, every register no path from there reads
  // before writing it.
  for (std::size_t s = 0; s < n_states; ++s) {
    if (shapes[s].empty()) continue;
    for (std::uint64_t r = 0; r < regs; ++r) {
      if (!entry[s].test(r)) out[s].push_back(RegisterId{r});
    }
  }
  return out;
}

}  // namespace

RegisterLiveness::RegisterLiveness(const Executable& executable) {
  functions_.reserve(executable.functions.size());
  for (const auto& f : executable.functions) functions_.push_back(analyse(f));
}

std::shared_ptr<const RegisterLiveness> RegisterLiveness::of(
    const std::shared_ptr<const Executable>& executable) {
  struct Entry {
    std::weak_ptr<const Executable> executable;
    std::shared_ptr<const RegisterLiveness> liveness;
  };
  static std::mutex mutex;
  static std::map<const Executable*, Entry> cache;
  {
    std::lock_guard lock(mutex);
    auto it = cache.find(executable.get());
    if (it != cache.end() && !it->second.executable.owner_before(executable) &&
        !executable.owner_before(it->second.executable)) {
      return it->second.liveness;
    }
  }
  auto built = std::make_shared<const RegisterLiveness>(*executable);
  std::lock_guard lock(mutex);
  // What executables are gone leave with this insertion.
  std::erase_if(cache, [](const auto& e) { return e.second.executable.expired(); });
  cache.insert_or_assign(executable.get(), Entry{executable, built});
  return built;
}

}  // namespace trelvon::vm_runtime
