// trelvon-worker: the action worker that trelvon-node starts. It imports the user modules into
// an embedded Python, dials the node's worker bridge and runs the actions the node dispatches.
//
//   trelvon-worker --bridge 127.0.0.1:24118 --worker-id 4294967297 --user-module app.actions
//
// PYTHONPATH (set by the node) finds the user modules; TRELVON_CONCURRENT_PER_WORKER (default
// 10) bounds the plain actions run at once, and is cut to the action threads the process can
// hold (with a message). Exit status 0 when the node ends the call or on SIGTERM
// or SIGINT (the node's stop, also sent when the node dies), 1 when the call fails, a user
// module cannot be imported or the system gives no thread for an action before the call, 2 for
// a command line it does not understand.
#include <trelvon/action_worker_python/runtime.hpp>
#include <trelvon/action_worker_stream/attach.hpp>
#include <trelvon/grpc_frame/lock_order.hpp>
#include <trelvon/process_heap/process_heap.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t default_concurrency = 10;

struct Arguments {
  std::string bridge;
  std::uint64_t worker_id = 0;
  std::vector<std::string> user_modules;
};

constexpr const char* usage =
    "usage: trelvon-worker --bridge HOST:PORT --worker-id ID [--user-module NAME]...\n";

[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

[[noreturn]] void refuse_arguments(const std::string& why) {
  std::fprintf(stderr, "%strelvon-worker: error: %s\n", usage, why.c_str());
  leave(2);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || rest != end || text.empty()) return std::nullopt;
  return value;
}

Arguments parse_arguments(int argc, char** argv) {
  Arguments out;
  bool have_bridge = false;
  bool have_id = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inline_value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage, stdout);
      leave(0);
    }
    if (arg != "--bridge" && arg != "--worker-id" && arg != "--user-module") {
      refuse_arguments(fmt::format("unrecognized argument: {}", argv[i]));
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      refuse_arguments(fmt::format("argument {}: expected one argument", arg));
    }
    if (arg == "--bridge") {
      out.bridge = value;
      have_bridge = true;
    } else if (arg == "--worker-id") {
      const auto id = parse_unsigned(value);
      if (!id) refuse_arguments(fmt::format("argument --worker-id: invalid value: '{}'", value));
      out.worker_id = *id;
      have_id = true;
    } else {
      out.user_modules.emplace_back(value);
    }
  }
  if (!have_bridge || !have_id) {
    refuse_arguments("the following arguments are required: --bridge, --worker-id");
  }
  return out;
}

std::size_t concurrency_setting() {
  const char* text = std::getenv("TRELVON_CONCURRENT_PER_WORKER");
  if (text == nullptr || *text == '\0') return default_concurrency;
  std::string_view view = text;
  // Any count the node takes (up to the largest 64-bit one); cut below to the threads it can hold.
  std::uint64_t value = 0;
  const auto [rest, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || rest != view.data() + view.size()) {
    std::fprintf(stderr, "trelvon-worker: TRELVON_CONCURRENT_PER_WORKER is not a number: %s\n",
                 text);
    leave(2);
  }
  return value < 1 ? 1 : static_cast<std::size_t>(value);
}

// How long a stop waits for Python's buffered output to be written out.
constexpr auto output_flush_bound = std::chrono::seconds(1);

// The runtime once started: a stop flushes its Python output.
std::atomic<trelvon::action_worker_python::Runtime*> started_runtime{nullptr};

// Posted by the stop handler, waited for by the stop listener. A semaphore, not a pipe: the
// handler touches no descriptor, so a user module that puts a file of its own at some number
// (`dup2`, as `exec 200>lockfile` does) or closes descriptors by number can neither receive
// what the stop writes nor take the stop from the worker. `sem_post` is async-signal-safe.
sem_t stop_requested;

// The stop signals the worker handles (those not ignored when it started).
std::vector<int> stop_signals;

extern "C" void on_stop_signal(int /*signal*/) {
  const int saved = errno;
  static_cast<void>(::sem_post(&stop_requested));
  errno = saved;
}

// In a child forked by an action: the worker's stop handlers do not belong to it (their
// listener is not there), and it starts with no signal blocked.
extern "C" void reset_signals_in_child() {
  for (const int taken : {SIGTERM, SIGINT}) {
    struct sigaction current {};
    if (::sigaction(taken, nullptr, &current) == 0 && current.sa_handler == &on_stop_signal) {
      ::signal(taken, SIG_DFL);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// Signals as Python sets them up, and the node's stop (called before any thread starts).
//
// SIGPIPE and SIGXFSZ are ignored, so that a write to a closed pipe or socket, or past the file
// size limit, fails inside the one action (BrokenPipeError) instead of ending the worker.
// SIGTERM and SIGINT are the node's stop: a handler posts a semaphore (no descriptor: nothing a
// user module does to descriptors reaches the stop), on which one listener thread waits; it
// writes out Python's buffered output (bounded) and ends the worker with status 0; actions still
// running are abandoned and the closed connection tells the node so (the node then ends what
// they started: the worker leads its own process group, which the node ends with it). No signal
// is blocked in any thread (a mask the worker was started with is cleared), so processes the
// actions start begin with an empty signal mask (which is why the stop is not taken with
// `sigwait` or `signalfd`: both need the signals blocked in every thread, and a child started by
// `vfork` or `posix_spawn`, as Python's `subprocess` and `os.system` do, would keep that mask); a
// handler is reset by exec, and a forked child resets the stop handlers itself. A stop signal
// that is ignored when the worker starts stays ignored. The stop belongs to the worker: what a
// user module does to the stop signals is undone once it is imported (`take_back_stop_signals`).
void set_up_signals() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);  // whatever mask the starter left
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  if (::sem_init(&stop_requested, 0, 0) != 0 ||
      ::pthread_atfork(nullptr, nullptr, &reset_signals_in_child) != 0) {
    std::fprintf(stderr, "trelvon-worker: unable to set up the stop signals: %s\n",
                 std::strerror(errno));
    leave(1);
  }
  std::thread([] {
    // Fails only when a signal interrupts the wait (EINTR).
    while (::sem_wait(&stop_requested) != 0) {
    }
    if (auto* runtime = started_runtime.load()) runtime->flush_output(output_flush_bound);
    leave(0);
  }).detach();
  for (const int taken : {SIGTERM, SIGINT}) {
    struct sigaction current {};
    if (::sigaction(taken, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    stop_signals.push_back(taken);
    struct sigaction stop {};
    stop.sa_handler = &on_stop_signal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    ::sigaction(taken, &stop, nullptr);
  }
}

// The node's progress pipe (TRELVON_WORKER_PROGRESS_FD): a line before each user module's
// import, so that a worker that takes long to attach can be named with the module it imports.
// Taken out of the environment before Python starts, closed on exec, and closed once the
// imports are done: nothing an action starts holds it. A user module may close it and open
// something else that gets its number: the pipe is recognised by its identity before each write
// and before the close, and left alone once it is not there any more.
class ImportProgress {
 public:
  ImportProgress() {
    const char* text = std::getenv("TRELVON_WORKER_PROGRESS_FD");
    if (text == nullptr) return;
    const auto fd = parse_unsigned(text);
    ::unsetenv("TRELVON_WORKER_PROGRESS_FD");
    if (!fd || *fd <= 2 || *fd > 65535) return;
    struct stat pipe {};
    if (::fstat(static_cast<int>(*fd), &pipe) != 0 || !S_ISFIFO(pipe.st_mode)) return;
    if (::fcntl(static_cast<int>(*fd), F_SETFD, FD_CLOEXEC) == -1) return;
    fd_ = static_cast<int>(*fd);
    device_ = pipe.st_dev;
    inode_ = pipe.st_ino;
  }
  void importing(const std::string& module) { say("importing " + module + "\n"); }
  void done() {
    say("imports done\n");
    if (still_the_pipe()) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Whether the descriptor is still the pipe it was at the start; forgotten once it is not.
  bool still_the_pipe() {
    if (fd_ < 0) return false;
    struct stat now {};
    if (::fstat(fd_, &now) != 0 || !S_ISFIFO(now.st_mode) || now.st_dev != device_ ||
        now.st_ino != inode_) {
      fd_ = -1;
    }
    return fd_ >= 0;
  }
  void say(const std::string& line) {
    if (!still_the_pipe()) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      auto n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Once the user modules are imported: a module that set its own handler of a stop signal
// (signal.signal) or ignored one would keep the worker running at the node's stop, and Python
// would run that handler inside whatever Python code runs next on the main thread. The worker's
// stop takes the signal back (said on standard error). No Python code runs on the main thread
// after this, so `signal.signal` in an action fails there ("signal only works in main thread").
void take_back_stop_signals() {
  for (const int taken : stop_signals) {
    struct sigaction current {};
    if (::sigaction(taken, nullptr, &current) != 0 || current.sa_handler == &on_stop_signal) {
      continue;
    }
    std::fprintf(
        stderr,
        "trelvon-worker: a user module set its own disposition of SIG%s; the worker's stop "
        "takes it back\n",
        sigabbrev_np(taken));
    struct sigaction stop {};
    stop.sa_handler = &on_stop_signal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    ::sigaction(taken, &stop, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  trelvon::process_heap::configure();
  trelvon::grpc_frame::stop_tracking_lock_order();
  set_up_signals();
  const Arguments args = parse_arguments(argc, argv);
  std::size_t concurrency = concurrency_setting();

  ImportProgress progress;
  auto runtime = trelvon::action_worker_python::Runtime::start(
      args.user_modules, [&](const std::string& module) { progress.importing(module); });
  progress.done();
  if (!runtime) {
    std::fprintf(stderr, "trelvon-worker: %s\n", runtime.error().message().c_str());
    leave(1);
  }
  started_runtime.store(runtime->get());
  take_back_stop_signals();
  // Measured once the user modules are in: what is left is for the action threads.
  const std::size_t capacity = trelvon::action_worker_stream::action_thread_capacity();
  if (concurrency > capacity) {
    std::fprintf(stderr,
                 "trelvon-worker: TRELVON_CONCURRENT_PER_WORKER %zu is more than the %zu action "
                 "threads this process can hold; %zu plain actions run at once, the others wait\n",
                 concurrency, capacity, capacity);
    concurrency = capacity;
  }
  auto ended = trelvon::action_worker_stream::attach(
      {.bridge = args.bridge, .worker_id = args.worker_id, .concurrency = concurrency}, **runtime);
  (*runtime)->flush_output(output_flush_bound);
  if (!ended) {
    std::fprintf(stderr, "trelvon-worker: %s\n", ended.error().message().c_str());
    leave(1);
  }
  // Threads still running actions must not keep the process alive once the call is over.
  leave(0);
}
