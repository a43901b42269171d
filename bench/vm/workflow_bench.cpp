// Workflow code in the VM beside the same code as plain functions in CPython (/usr/bin/python3).
//
// Each case is a syntax tree compiled by the workflow compiler and run through the runtime from
// a fresh instance to its completion; actions are answered at once with their argument. The
// same programs, written as Python functions, are timed in python3, one process per case run
// right before the case's VM runs (one call each; a spread runs in an asyncio loop made
// beforehand, against asyncio.gather). Both sides count the CPU time of the process
// (clock_gettime(CLOCK_PROCESS_CPUTIME_ID), time.process_time), so that other work on a shared
// machine weighs less, and report the median of the repeats. The table gives the ratio
// VM / CPython (below 1: the VM is faster) and how the VM's time per element grows from n/10
// to n (about 1 for linear work). The C heap is set up as trelvon-node and trelvon-bridge set it
// up (process_heap::configure).
//
//   trelvon_bench_vm_workflows                      the whole table
//   trelvon_bench_vm_workflows --case calls         one case
//   trelvon_bench_vm_workflows --case calls --vm-only --repeat 50   (for a profiler)
//   trelvon_bench_vm_workflows --case calls --listing                 (the compiled bytecode)
//
// Run on the release preset, pinned: taskset -c 2-7 build/release/bench/vm/trelvon_bench_...
#include <trelvon/process_heap/process_heap.hpp>
#include <trelvon/vm_compiler_for_ast_old/compile.hpp>
#include <trelvon/vm_runtime/runtime.hpp>

#include "ast_builder.hpp"
#include "listing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace trelvon::vm_ast_old::build;
using trelvon::vm_ast_old::BinaryOpKind;
using trelvon::vm_value::PromiseValue;
using trelvon::vm_value::ReadyValue;
namespace vm_runtime = trelvon::vm_runtime;
namespace core_fx = trelvon::vm_interpreter_coreset;
namespace ext_fx = trelvon::vm_interpreter_extcallset;

E op(BinaryOpKind k, E l, E r) {
  return bin(k, std::move(l), std::move(r));
}
// i = i + 1
S step(const std::string& v) {
  return assign({v}, add(var(v), lit(1)));
}

struct Case {
  std::string name;
  std::string label;
  std::int64_t n;
  // The workflow's entry function is the program's first function; its one input is `n`, or
  // the list [0, 1, ..., n-1] when `list_input` is set.
  std::function<trelvon::vm_ast_old::Program()> program;
  bool list_input = false;
  // The Python function of the same name and its argument (`n` or the list built beforehand).
  std::string python;
  // The expected result, as the VM's debug form.
  std::function<std::string(std::int64_t)> expected;
};

std::string int_result(std::int64_t v) {
  return ReadyValue::from_int(v).debug();
}

std::vector<Case> cases() {
  std::vector<Case> out;

  out.push_back({"int_loop", "integer loop", 1'000'000,
                 [] {
                   return program(
                       fn("int_loop", {"n"},
                          block(assign({"i"}, lit(0)), assign({"s"}, lit(0)),
                                while_(op(BinaryOpKind::Lt, var("i"), var("n")),
                                       block(assign({"s"}, add(var("s"), var("i"))), step("i"))),
                                ret(var("s")))));
                 },
                 false,
                 R"(
def int_loop(n):
    i = 0
    s = 0
    while i < n:
        s = s + i
        i = i + 1
    return s
)",
                 [](std::int64_t n) { return int_result(n * (n - 1) / 2); }});

  out.push_back(
      {"calls", "workflow function called n times", 100'000,
       [] {
         return program(
             fn("calls", {"n"},
                block(assign({"i"}, lit(0)), assign({"s"}, lit(0)),
                      while_(op(BinaryOpKind::Lt, var("i"), var("n")),
                             block(assign({"s"}, add(var("s"), call("inc", exprs(var("i"))))),
                                   step("i"))),
                      ret(var("s")))),
             fn("inc", {"x"}, block(ret(add(var("x"), lit(1))))));
       },
       false,
       R"(
def inc(x):
    return x + 1

def calls(n):
    i = 0
    s = 0
    while i < n:
        s = s + inc(i)
        i = i + 1
    return s
)",
       [](std::int64_t n) { return int_result(n * (n + 1) / 2); }});

  out.push_back(
      {"list_concat", "list built by out = out + [i], then indexed", 10'000,
       [] {
         return program(fn(
             "list_concat", {"n"},
             block(assign({"out"}, list()), assign({"i"}, lit(0)),
                   while_(op(BinaryOpKind::Lt, var("i"), var("n")),
                          block(assign({"out"}, add(var("out"), list(var("i")))), step("i"))),
                   assign({"s"}, lit(0)), assign({"i"}, lit(0)),
                   while_(
                       op(BinaryOpKind::Lt, var("i"), var("n")),
                       block(assign({"s"}, add(var("s"), index(var("out"), var("i")))), step("i"))),
                   ret(var("s")))));
       },
       false,
       R"(
def list_concat(n):
    out = []
    i = 0
    while i < n:
        out = out + [i]
        i = i + 1
    s = 0
    i = 0
    while i < n:
        s = s + out[i]
        i = i + 1
    return s
)",
       [](std::int64_t n) { return int_result(n * (n - 1) / 2); }});

  out.push_back(
      {"list_index", "indexing a list of n elements", 100'000,
       [] {
         return program(fn(
             "list_index", {"xs"},
             block(
                 assign({"n"}, global(trelvon::vm_ast_old::GlobalFunction::Len, exprs(var("xs")))),
                 assign({"i"}, lit(0)), assign({"s"}, lit(0)),
                 while_(op(BinaryOpKind::Lt, var("i"), var("n")),
                        block(assign({"s"}, add(var("s"), index(var("xs"), var("i")))), step("i"))),
                 ret(var("s")))));
       },
       true,
       R"(
def list_index(xs):
    n = len(xs)
    i = 0
    s = 0
    while i < n:
        s = s + xs[i]
        i = i + 1
    return s
)",
       [](std::int64_t n) { return int_result(n * (n - 1) / 2); }});

  out.push_back(
      {"dict_lookup", "small dict literal + lookups", 100'000,
       [] {
         return program(
             fn("dict_lookup", {"n"},
                block(assign({"i"}, lit(0)), assign({"s"}, lit(0)),
                      while_(op(BinaryOpKind::Lt, var("i"), var("n")),
                             block(assign({"d"}, dict(entry(lit_s("a"), var("i")),
                                                      entry(lit_s("b"), lit(2)))),
                                   assign({"s"}, add(add(var("s"), index(var("d"), lit_s("a"))),
                                                     index(var("d"), lit_s("b")))),
                                   step("i"))),
                      ret(var("s")))));
       },
       false,
       R"(
def dict_lookup(n):
    i = 0
    s = 0
    while i < n:
        d = {"a": i, "b": 2}
        s = s + d["a"] + d["b"]
        i = i + 1
    return s
)",
       [](std::int64_t n) { return int_result(n * (n - 1) / 2 + 2 * n); }});

  out.push_back(
      {"str_concat", "s = s + \"x\"", 100'000,
       [] {
         return program(
             fn("str_concat", {"n"},
                block(assign({"s"}, lit_s("")), assign({"i"}, lit(0)),
                      while_(op(BinaryOpKind::Lt, var("i"), var("n")),
                             block(assign({"s"}, add(var("s"), lit_s("x"))), step("i"))),
                      ret(global(trelvon::vm_ast_old::GlobalFunction::Len, exprs(var("s")))))));
       },
       false,
       R"(
def str_concat(n):
    s = ""
    i = 0
    while i < n:
        s = s + "x"
        i = i + 1
    return len(s)
)",
       [](std::int64_t n) { return int_result(n); }});

  out.push_back(
      {"float_loop", "float arithmetic loop", 100'000,
       [] {
         return program(
             fn("float_loop", {"n"},
                block(assign({"i"}, lit(0)), assign({"x"}, lit_f(0.0)), assign({"y"}, lit_f(1.0)),
                      while_(op(BinaryOpKind::Lt, var("i"), var("n")),
                             block(assign({"x"}, add(var("x"), lit_f(0.5))),
                                   assign({"y"}, op(BinaryOpKind::Mul, var("y"), lit_f(0.5))),
                                   step("i"))),
                      ret(add(var("x"), var("y"))))));
       },
       false,
       R"(
def float_loop(n):
    i = 0
    x = 0.0
    y = 1.0
    while i < n:
        x = x + 0.5
        y = y * 0.5
        i = i + 1
    return x + y
)",
       [](std::int64_t n) {
         double y = 1.0;
         for (std::int64_t k = 0; k < n; ++k) y *= 0.5;
         return ReadyValue::from_float(0.5 * static_cast<double>(n) + y).debug();
       }});

  out.push_back(
      {"raise_catch", "raise and catch each iteration", 100'000,
       [] {
         return program(
             fn("raise_catch", {"n"},
                block(assign({"i"}, lit(0)), assign({"c"}, lit(0)), assign({"z"}, lit(0)),
                      while_(op(BinaryOpKind::Lt, var("i"), var("n")),
                             block(try_(block(assign(
                                            {"q"}, op(BinaryOpKind::FloorDiv, var("i"), var("z")))),
                                        Handler{{"ZeroDivisionError"},
                                                std::nullopt,
                                                block(assign({"c"}, add(var("c"), lit(1))))}),
                                   step("i"))),
                      ret(var("c")))));
       },
       false,
       R"(
def raise_catch(n):
    i = 0
    c = 0
    z = 0
    while i < n:
        try:
            q = i // z
        except ZeroDivisionError:
            c = c + 1
        i = i + 1
    return c
)",
       [](std::int64_t n) { return int_result(n); }});

  auto spread_case = [](std::string name, std::string label, std::int64_t n) {
    return Case{
        std::move(name),
        std::move(label),
        n,
        [] {
          return program(fn(
              "spread", {"xs"},
              block(assign({"r"}, spread(var("xs"), "x", acall("work", kwargs(kw("v", var("x")))))),
                    ret(global(trelvon::vm_ast_old::GlobalFunction::Len, exprs(var("r")))))));
        },
        true,
        R"(
async def work(v):
    return v

async def spread(xs):
    r = await asyncio.gather(*[work(x) for x in xs])
    return len(r)
)",
        [](std::int64_t n) { return int_result(n); }};
  };
  out.push_back(spread_case("spread_1e3", "spread over n answered actions", 1'000));
  out.push_back(spread_case("spread_1e4", "spread over n answered actions", 10'000));
  out.push_back(spread_case("fan_out_1e5", "fan-out over n answered actions", 100'000));
  return out;
}

// ---- the VM side ----

struct Compiled {
  std::shared_ptr<const vm_runtime::Executable> exe;
};

Compiled compile(const Case& c) {
  auto compiled = trelvon::vm_compiler_for_ast_old::compile_with_metadata(c.program());
  if (!compiled) {
    std::fprintf(stderr, "%s: %s\n", c.name.c_str(), compiled.error().message().c_str());
    std::exit(1);
  }
  return {std::make_shared<const vm_runtime::Executable>(std::move(compiled->executable))};
}

std::vector<PromiseValue> input(const Case& c, std::int64_t n) {
  if (!c.list_input) return {PromiseValue{ReadyValue::from_int(n)}};
  trelvon::vm_value::List xs;
  xs.reserve(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) xs.push_back(PromiseValue{ReadyValue::from_int(k)});
  return {PromiseValue{ReadyValue::from_list(std::move(xs))}};
}

// Runs one instance to completion, answering every action with its first argument; returns
// the completed value's debug form, or an error text.
std::string run_instance(const Compiled& compiled, std::vector<PromiseValue> args) {
  auto rt = vm_runtime::Runtime::with_custom_entrypoint(
      compiled.exe, trelvon::vm_runtime_callspec::CallSpec{trelvon::vm_bytecode_core::FunctionId{0},
                                                           std::move(args)});
  if (!rt) return "entry point refused";
  for (;;) {
    auto out = rt->run();
    if (!out) return "step error: " + vm_runtime::debug(out.error());
    auto* emitted = std::get_if<vm_runtime::Runtime::Emitted>(&*out);
    if (!emitted) return "the instance went idle";
    if (auto* core = std::get_if<core_fx::Effect>(&emitted->effect)) {
      if (auto* done = std::get_if<core_fx::Complete>(core)) return done->value.debug();
      return "unhandled exception " +
             std::get<core_fx::UnhandledException>(*core).exception.type_id;
    }
    auto* action =
        std::get_if<ext_fx::ActionCallEffect>(&std::get<ext_fx::Effect>(emitted->effect));
    if (!action || action->args.empty()) return "unexpected effect";
    if (!rt->resolve_promise(action->promise_state_id, std::move(action->args[0]))) {
      return "settling failed";
    }
  }
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Median seconds of `repeat` runs at size n; fails the program on a wrong result.
double vm_seconds(const Case& c, const Compiled& compiled, std::int64_t n, int repeat) {
  std::vector<double> times;
  const std::string want = c.expected(n);
  for (int r = 0; r < repeat; ++r) {
    auto args = input(c, n);
    double t0 = cpu_seconds();
    std::string got = run_instance(compiled, std::move(args));
    times.push_back(cpu_seconds() - t0);
    if (got != want) {
      std::fprintf(stderr, "%s(n=%lld): got %s, want %s\n", c.name.c_str(),
                   static_cast<long long>(n), got.c_str(), want.c_str());
      std::exit(1);
    }
  }
  return median(times);
}

// ---- the CPython side ----

// Median seconds per case name, all cases timed in one python3 process.
std::map<std::string, double> cpython_seconds(const std::vector<const Case*>& selected,
                                              int repeat) {
  std::ostringstream py;
  py << "import asyncio, inspect, statistics, time\n";
  for (const Case* c : selected) {
    // The spread cases share one definition.
    if (c->python.find("async def spread") != std::string::npos) continue;
    py << c->python;
  }
  py << R"(
async def work(v):
    return v

async def spread(xs):
    r = await asyncio.gather(*[work(x) for x in xs])
    return len(r)

loop = asyncio.new_event_loop()

def timed(name, fn, arg, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.process_time()
        if inspect.iscoroutinefunction(fn):
            loop.run_until_complete(fn(arg))
        else:
            fn(arg)
        times.append(time.process_time() - t0)
    print(name, statistics.median(times), flush=True)
)";
  for (const Case* c : selected) {
    std::string fn = c->python.find("async def spread") != std::string::npos ? "spread" : c->name;
    std::string arg =
        c->list_input ? "list(range(" + std::to_string(c->n) + "))" : std::to_string(c->n);
    py << "timed('" << c->name << "', " << fn << ", " << arg << ", " << repeat << ")\n";
  }
  char path[] = "/tmp/trelvon-vm-workflows-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  {
    std::ofstream f(path);
    f << py.str();
  }
  std::map<std::string, double> out;
  std::string cmd = std::string("/usr/bin/python3 ") + path;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char name[128];
    double seconds;
    while (std::fscanf(p, "%127s %lf", name, &seconds) == 2) out[name] = seconds;
    pclose(p);
  }
  std::remove(path);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The heap as the programs set it up.
  trelvon::process_heap::configure();
  std::string only;
  bool vm_only = false;
  bool listing = false;
  int repeat = 7;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    if (a == "--case" && k + 1 < argc) {
      only = argv[++k];
    } else if (a == "--listing") {
      listing = true;
    } else if (a == "--vm-only") {
      vm_only = true;
    } else if (a == "--repeat" && k + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++k]));
    } else {
      std::fprintf(stderr, "usage: %s [--case NAME] [--vm-only] [--repeat N] [--listing]\n",
                   argv[0]);
      return 2;
    }
  }
  const auto all = cases();
  std::vector<const Case*> selected;
  for (const auto& c : all) {
    if (only.empty() || c.name == only) selected.push_back(&c);
  }
  if (selected.empty()) {
    std::fprintf(stderr, "no case named %s\n", only.c_str());
    return 2;
  }

  if (listing) {
    for (const Case* c : selected) {
      std::printf("%s\n%s", c->name.c_str(),
                  trelvon::vm_compiler_for_ast_old::testing::listing(*compile(*c).exe).c_str());
    }
    return 0;
  }

  std::printf("%-14s %-46s %8s %11s %11s %9s %11s\n", "case", "", "n", "vm ms", "cpython ms",
              "vm/cpy", "vm growth");
  for (const Case* c : selected) {
    Compiled compiled = compile(*c);
    if (vm_only) {
      double vm = vm_seconds(*c, compiled, c->n, repeat);
      std::printf("%-14s %-46s %8lld %11.3f\n", c->name.c_str(), c->label.c_str(),
                  static_cast<long long>(c->n), vm * 1e3);
      continue;
    }
    // Each case's CPython figure is taken right before its VM figures, so that both sides see
    // the machine in the same state.
    std::map<std::string, double> python = cpython_seconds({c}, repeat);
    double vm = vm_seconds(*c, compiled, c->n, repeat);
    // Time per element at n over time per element at n/10.
    double small = vm_seconds(*c, compiled, c->n / 10, repeat);
    double growth =
        small > 0 ? (vm / static_cast<double>(c->n)) / (small / static_cast<double>(c->n / 10)) : 0;
    auto p = python.find(c->name);
    double py = p == python.end() ? -1 : p->second;
    std::printf("%-14s %-46s %8lld %11.3f %11.3f %9.2f %11.2f\n", c->name.c_str(), c->label.c_str(),
                static_cast<long long>(c->n), vm * 1e3, py * 1e3, py > 0 ? vm / py : 0, growth);
  }
  return 0;
}
