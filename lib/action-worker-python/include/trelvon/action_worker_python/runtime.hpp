// The embedded Python interpreter of the action worker: the user modules, and the actions of
// those modules run on behalf of the node's dispatches.
//
//   auto runtime = action_worker_python::Runtime::start({"app.actions"});   // once, in main
//   if (!runtime) { fmt::print(stderr, "{}\n", runtime.error().message()); return 1; }
//   ...
//   // for each ActionDispatch envelope the node sent:
//   auto job = (*runtime)->accept(Dispatch{.delivery_id = id, .payload = bytes, .start_ns = now},
//                                 sink);
//   if (job) /* on an action thread: */ (*runtime)->run(std::move(*job));
//   // sink.send(envelope) later receives the encoded ActionResult envelope, exactly once
//
// Actions resolve only inside the configured user modules, and only to the functions they
// define themselves: a plain or `async def` function whose `__module__` is one of the user
// modules, under a name that does not start with "_" (a decorator that keeps `__wrapped__`
// counts by the function it wraps; `__wrapped__` is looked up in the object's own `__dict__`
// only, so no `__getattr__` or property of a lazy object runs). Never a class, a builtin or C
// function, another callable object or what a module imported from elsewhere. A dispatch that names
// any other module, or no action of them, is answered with an `ActionNotFoundError` outcome and
// nothing is imported. A dispatch without a module name looks the action up in every user module
// and needs exactly one match.
//
// Every dispatch is answered: a dispatch or arguments that do not decode, an action that raises
// (SystemExit included) and a result that cannot be encoded (or is too large for one message)
// become an exception outcome with the exception's type name and message; the traceback goes
// to standard error with the action's name. An `async def` action whose task is cancelled
// before it ran is answered with `CancelledError`. The asyncio loop runs on when an action stops
// it or a stray task raises SystemExit out of it; an action that closes it ends the process
// with status 1 and a message.
//
// A dispatch that carries a limit (`begin_by_ns`, on this worker's own clock) is begun only
// before its latest limit (`limits()`: the node may move it on while the dispatch waits here),
// checked at the last step before the action's function is called (after any wait for a
// thread, for the interpreter lock or for the loop): past it, nothing of the action runs and the
// dispatch is answered with a result marked `withheld` and no payload. A dispatch from a node
// that measures no clock may carry a lapse instant on the wall clock instead (`lapse_at_us`),
// checked the same way against this machine's wall clock.
//
// A child process an action forks (os.fork) never answers: when the action's code ends in the
// child, the child ends as python3 would end it, with its Python output written: status 0 when
// the code returned, the `SystemExit` code (`sys.exit(3)`: 3), or 1 with the traceback of an
// uncaught exception; nothing is reported as a failed action.
//
// Threads: `start` once, on the main thread, before any other thread uses the interpreter.
// `accept` and `run` from any number of threads at once. A plain action runs on the thread that
// calls `run`, which holds the interpreter lock for the call and the value conversions only.
// `async def` actions run on the runtime's one asyncio loop thread: `accept` recognises them by
// the names the user modules defined at start (without the interpreter lock) and queues them to
// the loop directly, so they never wait for an action thread; one that is only recognised by
// `run` is handed to the loop from there, and so is the coroutine a plain function returns (a
// synchronous decorator over an `async def`, `functools.lru_cache` or `functools.wraps`). A name
// that was an `async def` at start but now holds a plain function is handed back from the loop
// to an action thread (`ResultSink::hand_back`): no plain function runs on the loop thread.
//
// A dispatch whose action or module name is longer than `max_name_bytes` is answered at once
// with `ActionNotFoundError`. The runtime lives until the process ends (the
// interpreter is never finalized).
#pragma once

#include <trelvon/action_worker_python/call_limits.hpp>
#include <trelvon/proto/message_limit.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trelvon::action_worker_python {

// The largest envelope the worker sends or receives, as the node's listener allows.
inline constexpr std::size_t max_message_bytes = proto::max_message_bytes;

// Stack of every thread that runs Python code (action threads, the loop thread): the default of
// Python's own threads, since actions may recurse in C code (repr, copies, encoders).
inline constexpr std::size_t python_stack_size = 8 * 1024 * 1024;

struct StartError {
  std::string text;  // what failed, with Python's own message (the traceback went to stderr)
  // "unable to start the worker's Python: {text}"
  [[nodiscard]] std::string message() const;
};

class ResultSink;

// The longest action or module name a dispatch may carry: Python sets no limit on identifiers,
// but no function a module defines has a longer one; a longer name is refused at once, before
// it is kept anywhere.
inline constexpr std::size_t max_name_bytes = 1024;

struct Dispatch {
  std::uint64_t delivery_id = 0;
  std::string payload;         // the envelope's payload: an encoded ActionDispatch
  std::uint64_t start_ns = 0;  // wall clock when it arrived
};

class Runtime {
 public:
  // A dispatch that runs on an action thread. Move-only; a job that is destroyed unrun is not
  // answered.
  class Job {
   public:
    struct State;
    explicit Job(std::unique_ptr<State> state);
    Job(Job&&) noexcept;
    Job& operator=(Job&&) noexcept;
    ~Job();

    // "module.action" (or the bare name) as the dispatch names it.
    [[nodiscard]] const std::string& name() const;

   private:
    friend class Runtime;
    std::unique_ptr<State> state_;
  };

  // Starts the interpreter (no signal handlers of its own: the program owns signals), imports
  // every module of `user_modules` through PYTHONPATH, and starts the asyncio loop thread.
  // An import that fails (SystemExit included) prints its traceback to standard error and fails
  // the start. `sys.executable` names the Python program the worker embeds. `importing`, when
  // set, is told each module's name just before its import.
  using ImportProgress = std::function<void(const std::string& module)>;
  [[nodiscard]] static tl::expected<std::unique_ptr<Runtime>, StartError> start(
      const std::vector<std::string>& user_modules, const ImportProgress& importing = nullptr);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Takes one dispatch without touching the interpreter: a dispatch of an `async def` action
  // goes to the loop thread and a dispatch that does not decode is answered at once (nothing is
  // returned); any other dispatch is returned as the job for an action thread. `sink` must
  // outlive every action. Never throws.
  [[nodiscard]] std::optional<Job> accept(Dispatch dispatch, ResultSink& sink) noexcept;

  // Runs a job on the calling thread (a plain action), or hands it to the loop (an action that
  // turns out to be `async def`), and answers it. Never throws.
  void run(Job job) noexcept;

  // Answers a job that cannot be run at all (no thread could be started for it) with an
  // exception outcome of type `type_name`; no interpreter call is made.
  void refuse(Job job, const std::string& type_name, const std::string& text) noexcept;

  // Writes out what Python's sys.stdout and sys.stderr still buffer (before the process ends),
  // waiting at most `bound` for it: an action that keeps the interpreter lock longer loses what
  // its module still buffers. Callable from any thread.
  void flush_output(std::chrono::milliseconds bound) noexcept;

  // The limits of the dispatches taken and not begun (see the banner).
  [[nodiscard]] CallLimits& limits() noexcept;

  struct State;

 private:
  explicit Runtime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Where results go: `send` receives one encoded `Envelope` of kind ActionResult per dispatch,
// from the thread that finished it (an action thread or the loop thread). `hand_back` receives
// a job that was sent to the loop as an `async def` action but whose name now holds a plain
// function: it must run on an action thread like any plain job (never on the calling thread,
// the loop's). Both are called without the interpreter lock.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  virtual void send(std::string envelope) = 0;
  virtual void hand_back(Runtime::Job job) = 0;
};

// Wall-clock nanoseconds since the Unix epoch.
[[nodiscard]] std::uint64_t wall_clock_ns() noexcept;

}  // namespace trelvon::action_worker_python
