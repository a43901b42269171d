#include <trelvon/vm_runtime/register_liveness.hpp>

#include <trelvon/vm_runtime_core/runtime_state.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace trelvon::vm_runtime {

namespace {

namespace core = vm_instructions_coreset;
namespace ext = vm_instructions_extcallset;
namespace pure = vm_instructions_pureset;
using RegisterId = vm_bytecode_core::RegisterId;

// The walks of a function may cost this many steps per unit of its size (states, instructions,
// operands, edges), plus a floor for small functions; what is left unwalked is kept whole.
constexpr std::uint64_t walk_steps_per_unit = 8;
constexpr std::uint64_t walk_steps_floor = std::uint64_t{1} << 22;
// The runs of a function may number this many per unit of its size, plus a floor; a register
// whose runs would go beyond is kept from its first state to its last.
constexpr std::uint64_t runs_per_unit = 2;
constexpr std::uint64_t runs_floor = 4096;
// The first walk of each register may cost this many steps; those it does not finish are
// walked again with eight times as many, until the function's steps are spent.
constexpr std::uint64_t first_walk_steps = 1024;

// What one instruction reads (`use`), writes on its way to its successors (`def`) and the states
// it may continue at (`target`); returns whether it may go on with the next instruction.
template <typename Use, typename Def, typename Target>
bool visit_shape(const vm_instructions_fullset::FullSet& instruction, Use&& use, Def&& def,
                 Target&& target) {
  if (const auto* p = std::get_if<pure::PureSet>(&instruction.instruction)) {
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
    return true;
  }
  if (const auto* e = std::get_if<ext::ExtCallSet>(&instruction.instruction)) {
    if (const auto* a = std::get_if<ext::ActionCall>(&e->instruction)) {
      for (auto r : a->args) use(r);
      def(a->dst);
      target(a->resume.value);
    } else {
      const auto& sl = std::get<ext::Sleep>(e->instruction);
      use(sl.duration);
      def(sl.dst);
      target(sl.resume.value);
    }
    return false;
  }
  bool falls_through = false;
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, core::Call>) {
          for (auto r : i.args) use(r);
          def(i.dst);
          falls_through = true;
        } else if constexpr (std::is_same_v<T, core::Await>) {
          // The destination is written where the frame resumes, if at all: not counted as
          // written here.
          use(i.src);
          target(i.resume.value);
        } else if constexpr (std::is_same_v<T, core::Select>) {
          for (const auto& arm : i.arms) {
            use(arm.src);
            target(arm.resume.value);
          }
        } else if constexpr (std::is_same_v<T, core::PushExceptionHandlers> ||
                             std::is_same_v<T, core::PopExceptionHandlers>) {
          falls_through = true;
        } else if constexpr (std::is_same_v<T, core::Jump>) {
          target(i.target_state.value);
        } else if constexpr (std::is_same_v<T, core::JumpIf>) {
          use(i.cond);
          target(i.target_state.value);
          falls_through = true;
        } else if constexpr (std::is_same_v<T, core::Raise> || std::is_same_v<T, core::Return>) {
          use(i.src);
        }
      },
      std::get<core::CoreSet>(instruction.instruction).instruction);
  return falls_through;
}

// An edge into a state: from instruction `pos` of state `from`.
struct Edge {
  std::uint32_t target = 0;
  std::uint32_t from = 0;
  std::uint32_t pos = 0;
};

}  // namespace

// The analysis of one function. A register is live at the start of a state when a read of it
// can be reached from there along the state's instructions (those it goes on to, in order)
// before a write of it, or when it is live at a state one of those instructions continues at,
// none of them up to that one writing it; and everywhere once a handler state reads it. So each
// register is walked back, state by state, from the states that read it before writing it.
RegisterLiveness::Function RegisterLiveness::analyse(const vm_instructions_fullset::Function& f) {
  Function out;
  const std::size_t n_states = f.states.size();
  if (n_states == 0 || n_states >= std::numeric_limits<std::uint32_t>::max()) return out;

  // Registers at or past the frame limit never exist in a frame: left out.
  const std::uint64_t limit = vm_runtime_core::max_registers;
  std::uint64_t mentioned = 0;
  std::uint64_t size = n_states;
  std::vector<bool> handler(n_states, false);
  for (const auto& state : f.states) {
    if (state.instructions.size() >= std::numeric_limits<std::uint32_t>::max()) return out;
    for (const auto& instruction : state.instructions) {
      auto reg = [&](RegisterId r) {
        ++size;
        if (r.value < limit) mentioned = std::max(mentioned, r.value + 1);
      };
      visit_shape(instruction, reg, reg, [&](std::uint64_t) { ++size; });
      ++size;
      if (const auto* c = std::get_if<core::CoreSet>(&instruction.instruction)) {
        if (const auto* push = std::get_if<core::PushExceptionHandlers>(&c->instruction)) {
          for (const auto& h : push->handlers) {
            if (h.handler_state.value < n_states) handler[h.handler_state.value] = true;
            if (h.exception_dst) reg(*h.exception_dst);
          }
        }
      }
    }
  }
  out.regs = std::min(std::max<std::uint64_t>(f.num_regs, mentioned), limit);
  if (out.regs == 0) return out;
  out.analysed.resize(n_states);
  for (std::size_t s = 0; s < n_states; ++s) {
    out.analysed[s] = !f.states[s].instructions.empty();
    // A handler state without instructions reads nothing.
    if (!out.analysed[s]) handler[s] = false;
  }

  // Each state along the instructions it goes on to: the registers read before written (gens),
  // the position each register is first written at, and the edges to the states it continues at.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> gens;  // (register, state)
  std::vector<std::uint32_t> def_begin(n_states + 1, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> defs;  // (register, position), per state
  std::vector<Edge> edges;
  {
    std::vector<std::uint32_t> written(mentioned, 0), read(mentioned, 0);
    std::vector<std::uint64_t> uses, writes, targets;
    for (std::uint32_t s = 0; s < n_states; ++s) {
      const auto& instructions = f.states[s].instructions;
      const std::uint32_t stamp = s + 1;
      const std::size_t first_def = defs.size();
      for (std::uint32_t i = 0; i < instructions.size(); ++i) {
        uses.clear();
        writes.clear();
        targets.clear();
        bool goes_on = visit_shape(
            instructions[i], [&](RegisterId r) { uses.push_back(r.value); },
            [&](RegisterId r) { writes.push_back(r.value); },
            [&](std::uint64_t t) { targets.push_back(t); });
        for (auto r : uses) {
          if (r < mentioned && written[r] != stamp && read[r] != stamp) {
            read[r] = stamp;
            gens.emplace_back(static_cast<std::uint32_t>(r), s);
          }
        }
        for (auto r : writes) {
          if (r < mentioned && written[r] != stamp) {
            written[r] = stamp;
            defs.emplace_back(static_cast<std::uint32_t>(r), i);
          }
        }
        for (auto t : targets) {
          // Going on at its own state is going on with the next instruction, as the step loop
          // takes it.
          goes_on = goes_on || t == s;
          if (t < n_states) edges.push_back(Edge{static_cast<std::uint32_t>(t), s, i});
        }
        if (!goes_on) break;
      }
      std::sort(defs.begin() + static_cast<std::ptrdiff_t>(first_def), defs.end());
      def_begin[s + 1] = static_cast<std::uint32_t>(defs.size());
    }
  }
  // The edges by the state they go to.
  std::vector<std::uint32_t> edge_begin(n_states + 1, 0);
  for (const auto& e : edges) ++edge_begin[e.target + 1];
  for (std::size_t s = 0; s < n_states; ++s) edge_begin[s + 1] += edge_begin[s];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> into(edges.size());  // (from, position)
  {
    std::vector<std::uint32_t> at(edge_begin.begin(), edge_begin.end() - 1);
    for (const auto& e : edges) into[at[e.target]++] = {e.from, e.pos};
  }
  edges = {};
  std::sort(gens.begin(), gens.end());

  // Whether state `s` writes `r` at or before `pos`.
  auto writes_by = [&](std::uint32_t s, std::uint32_t pos, std::uint32_t r) {
    auto first = defs.begin() + def_begin[s];
    auto last = defs.begin() + def_begin[s + 1];
    auto it = std::lower_bound(first, last, std::pair<std::uint32_t, std::uint32_t>{r, 0});
    return it != last && it->first == r && it->second <= pos;
  };

  enum class Walked { done, everywhere, over };
  std::vector<std::uint32_t> mark(n_states, 0);
  std::uint32_t walk_id = 0;
  std::vector<std::uint32_t> stack, marked;
  // The states where `r` is live, walked back from the states that read it (gens [g, g_end)),
  // in at most `cap` steps; `steps` is what it cost.
  auto walk = [&](std::uint32_t r, std::size_t g, std::size_t g_end, std::uint64_t cap,
                  std::uint64_t& steps) {
    ++walk_id;
    marked.clear();
    stack.clear();
    steps = g_end - g;
    for (; g < g_end; ++g) {
      const std::uint32_t s = gens[g].second;
      mark[s] = walk_id;
      marked.push_back(s);
      stack.push_back(s);
    }
    while (!stack.empty()) {
      const std::uint32_t t = stack.back();
      stack.pop_back();
      if (handler[t]) return Walked::everywhere;
      for (std::uint32_t k = edge_begin[t]; k < edge_begin[t + 1]; ++k) {
        if (++steps > cap) return Walked::over;
        const auto [s, pos] = into[k];
        if (mark[s] == walk_id || writes_by(s, pos, r)) continue;
        mark[s] = walk_id;
        marked.push_back(s);
        stack.push_back(s);
      }
    }
    return Walked::done;
  };

  struct Pending {
    std::uint32_t reg;
    std::size_t gen_begin;
    std::size_t gen_end;
  };
  std::vector<Pending> pending, again;
  for (std::size_t g = 0; g < gens.size();) {
    std::size_t end = g;
    while (end < gens.size() && gens[end].first == gens[g].first) ++end;
    pending.push_back(Pending{gens[g].first, g, end});
    g = end;
  }
  const std::uint64_t budget = walk_steps_per_unit * size + walk_steps_floor;
  const std::uint64_t max_runs = runs_per_unit * size + runs_floor;
  std::uint64_t spent = 0;
  const auto all = static_cast<std::uint32_t>(n_states);
  for (std::uint64_t cap = first_walk_steps; !pending.empty(); cap *= 8) {
    again.clear();
    for (const auto& p : pending) {
      const std::uint64_t left = budget - std::min(spent, budget);
      const std::uint64_t allowed = std::min(cap, left);
      std::uint64_t steps = 0;
      const Walked walked = walk(p.reg, p.gen_begin, p.gen_end, allowed, steps);
      spent += std::min(steps, allowed);
      if (walked == Walked::over && allowed < left) {
        again.push_back(p);
      } else if (walked != Walked::done) {
        out.runs.push_back(Run{p.reg, 0, all});
      } else {
        std::sort(marked.begin(), marked.end());
        std::size_t count = 1;
        for (std::size_t k = 1; k < marked.size(); ++k) count += marked[k] != marked[k - 1] + 1;
        if (out.runs.size() + count > max_runs) {
          out.runs.push_back(Run{p.reg, marked.front(), marked.back() + 1});
          continue;
        }
        std::uint32_t begin = marked.front();
        for (std::size_t k = 1; k <= marked.size(); ++k) {
          if (k == marked.size() || marked[k] != marked[k - 1] + 1) {
            out.runs.push_back(Run{p.reg, begin, marked[k - 1] + 1});
            if (k < marked.size()) begin = marked[k];
          }
        }
      }
    }
    pending.swap(again);
  }
  std::sort(out.runs.begin(), out.runs.end(), [](const Run& a, const Run& b) {
    return a.reg != b.reg ? a.reg < b.reg : a.begin < b.begin;
  });
  out.runs.shrink_to_fit();
  return out;
}

bool RegisterLiveness::Function::live(std::uint64_t reg, std::uint64_t state) const {
  // The last run that starts at or before (reg, state).
  auto it = std::upper_bound(runs.begin(), runs.end(), std::pair{reg, state},
                             [](const std::pair<std::uint64_t, std::uint64_t>& key, const Run& r) {
                               return key.first != r.reg ? key.first < r.reg : key.second < r.begin;
                             });
  if (it == runs.begin()) return false;
  --it;
  return it->reg == reg && state < it->end;
}

RegisterLiveness::RegisterLiveness(const Executable& executable) {
  functions_.reserve(executable.functions.size());
  for (const auto& f : executable.functions) functions_.push_back(analyse(f));
}

std::vector<RegisterLiveness::RegisterId> RegisterLiveness::dead_at_start(
    std::uint64_t func, std::uint64_t state) const {
  std::vector<RegisterId> dead;
  const Function* f = analysed(func, state);
  if (!f) return dead;
  for (std::uint64_t r = 0; r < f->regs; ++r) {
    if (!f->live(r, state)) dead.push_back(RegisterId{r});
  }
  return dead;
}

std::size_t RegisterLiveness::bytes() const {
  std::size_t n = sizeof(*this) + functions_.capacity() * sizeof(Function);
  for (const auto& f : functions_) {
    n += f.runs.capacity() * sizeof(Run) + (f.analysed.size() + 7) / 8;
  }
  return n;
}

std::shared_ptr<const RegisterLiveness> RegisterLiveness::of(
    const std::shared_ptr<const Executable>& executable) {
  struct Entry {
    const Executable* key = nullptr;
    std::weak_ptr<const Executable> executable;
    std::shared_ptr<const RegisterLiveness> liveness;
    std::uint64_t used = 0;
  };
  static std::mutex mutex;
  static std::vector<Entry> cache;
  static std::uint64_t clock = 0;
  // Under `mutex`: drops the entries of executables that are gone, then finds this one's.
  auto find = [&]() -> Entry* {
    std::erase_if(cache, [](const Entry& e) { return e.executable.expired(); });
    for (auto& e : cache) {
      if (e.key == executable.get() && !e.executable.owner_before(executable) &&
          !executable.owner_before(e.executable)) {
        e.used = ++clock;
        return &e;
      }
    }
    return nullptr;
  };
  {
    std::lock_guard lock(mutex);
    if (Entry* e = find()) return e->liveness;
  }
  auto built = std::make_shared<const RegisterLiveness>(*executable);
  std::lock_guard lock(mutex);
  if (Entry* e = find()) return e->liveness;
  if (cache.size() >= max_cached) {
    cache.erase(std::min_element(cache.begin(), cache.end(),
                                 [](const Entry& a, const Entry& b) { return a.used < b.used; }));
  }
  cache.push_back(Entry{executable.get(), executable, built, ++clock});
  return built;
}

}  // namespace trelvon::vm_runtime
