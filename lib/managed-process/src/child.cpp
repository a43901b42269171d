#include <trelvon/log/log.hpp>
#include <trelvon/managed_process/child.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>

namespace trelvon::managed_process {

namespace detail {

struct ChildState {
  int pid = 0;
  int pidfd = -1;
  int error_fd = -1;         // the read end of a relayed error output; launcher thread only
  bool leads_group = false;  // its process group ends with it
  std::mutex mutex;
  std::condition_variable exited;
  std::optional<int> status;                 // set by the launcher thread when it reaps the process
  task_kit::CancellationToken exited_token;  // cancelled right after `status` is set
  // The relayed error output's unfinished line and last finished non-blank one (under `mutex`).
  std::string error_partial;
  std::string error_last;
  // The progress pipe's read end (launcher thread only), unfinished line and last line.
  int progress_fd = -1;
  std::string progress_partial;
  std::string progress_last;

  ~ChildState() {
    if (pidfd >= 0) ::close(pidfd);
    if (error_fd >= 0) ::close(error_fd);
    if (progress_fd >= 0) ::close(progress_fd);
  }
};

}  // namespace detail

namespace {

const log::Logger logger{"trelvon_managed_process"};

constexpr const char* parent_gone_text =
    "parent process already exited, won't start child with a set pdeathsig";
constexpr const char* exiting_text = "the process is exiting; no child is started any more";

// How long what is left of a group gets between SIGTERM and SIGKILL once its leader has exited.
constexpr std::chrono::seconds group_term_wait{1};

// How often the launcher looks whether an ended leader's group is empty during its short wait.
constexpr std::chrono::milliseconds group_look_interval{50};

// Whether a live process other than its (exited) leader is in the process group `group`: field
// 5 of /proc/PID/stat is the group, field 3 the state.
bool group_has_others(int group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;  // cannot tell: the group gets its whole wait
  bool found = false;
  char path[64];
  char text[512];
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    const int pid = std::atoi(name);
    if (pid == group) continue;
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const auto n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    const char* after_name = std::strrchr(text, ')');
    if (after_name == nullptr) continue;
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (std::sscanf(after_name + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// The wait status (as `waitpid` gives it) of a `waitid` result.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return -1;
  }
}

int pidfd_open(int pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// Everything the forked child needs, built before `fork`.
struct Prepared {
  std::string path;
  std::vector<std::string> args;  // argv[0] first
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  ProcessGroup process_group = ProcessGroup::inherit;
  ErrorOutput error_output = ErrorOutput::inherit;
  int error_write_fd = -1;     // set by the launcher when the error output is relayed
  std::string progress_env;    // Command::progress_env
  int progress_write_fd = -1;  // set by the launcher with a progress pipe
};

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Takes what a child wrote into a last-line record (under the child's mutex).
void absorb_lines(std::string& partial, std::string& last, std::string_view data) {
  for (;;) {
    const auto newline = data.find('\n');
    partial.append(data.substr(0, newline));
    if (partial.size() > 2 * Child::max_error_line_bytes) {
      partial.erase(0, partial.size() - Child::max_error_line_bytes);
    }
    if (newline == std::string_view::npos) return;
    if (!is_blank(partial)) last = std::move(partial);
    partial.clear();
    data.remove_prefix(newline + 1);
  }
}

void absorb_error_output(detail::ChildState& c, std::string_view data) {
  std::lock_guard lock(c.mutex);
  absorb_lines(c.error_partial, c.error_last, data);
}

// Reads what is there of a child's progress pipe into its last line; closes the pipe once it
// has ended (or failed), or when `last_time` (the child has exited: what a process it left
// behind writes later is not read).
void read_progress(detail::ChildState& c, bool last_time) {
  char buffer[1024];
  for (;;) {
    auto n = ::read(c.progress_fd, buffer, sizeof buffer);
    if (n > 0) {
      std::lock_guard lock(c.mutex);
      absorb_lines(c.progress_partial, c.progress_last,
                   std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !last_time) return;
    ::close(c.progress_fd);
    c.progress_fd = -1;
    std::lock_guard lock(c.mutex);
    if (!is_blank(c.progress_partial)) c.progress_last = std::move(c.progress_partial);
    c.progress_partial.clear();
    return;
  }
}

// Copies everything to the node's standard error; a failing standard error loses the copy only.
void write_error_output(std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads what is there of a relayed error output. Returns false once the output has ended (or
// failed), after which the descriptor is closed.
bool relay_error_output(detail::ChildState& c) {
  char buffer[4096];
  for (;;) {
    auto n = ::read(c.error_fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::string_view data(buffer, static_cast<std::size_t>(n));
      write_error_output(data);
      absorb_error_output(c, data);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    ::close(c.error_fd);
    c.error_fd = -1;
    std::lock_guard lock(c.mutex);
    if (!is_blank(c.error_partial)) c.error_last = std::move(c.error_partial);
    c.error_partial.clear();
    return false;
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

tl::expected<std::string, IoError> resolve_program(const std::string& program) {
  if (program.empty()) return tl::unexpected(IoError::from_errno(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return tl::unexpected(IoError::from_errno(ENOENT));
}

// What the child reports through the close-on-exec pipe when it cannot run the program.
struct ChildFailure {
  int stage;  // 1: prctl, 2: parent gone, 3: execve, 4: setpgid, 5: dup2, 6: fcntl
  int code;
};

[[noreturn]] void child_fail(int fd, int stage, int code) {
  ChildFailure failure{stage, code};
  [[maybe_unused]] auto n = ::write(fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void exec_child(const Prepared& p, int report_fd, pid_t parent) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ask for the signal first, then check the parent: a parent that dies after the check is
  // then covered by the signal.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == -1) child_fail(report_fd, 1, errno);
  if (::getppid() != parent) child_fail(report_fd, 2, 0);
  if (p.process_group == ProcessGroup::own && ::setpgid(0, 0) == -1)
    child_fail(report_fd, 4, errno);
  if (p.error_write_fd >= 0 && ::dup2(p.error_write_fd, STDERR_FILENO) == -1) {
    child_fail(report_fd, 5, errno);
  }
  // The progress pipe stays open across the program's execution, at the number its
  // environment names.
  if (p.progress_write_fd >= 0 && ::fcntl(p.progress_write_fd, F_SETFD, 0) == -1) {
    child_fail(report_fd, 6, errno);
  }
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  child_fail(report_fd, 3, errno);
}

struct Request {
  Prepared* prepared;
  std::promise<tl::expected<std::shared_ptr<detail::ChildState>, IoError>> reply;
};

// The process-wide launcher and reaper thread (see child.hpp). Never destroyed.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();
    return *launcher;
  }

  tl::expected<std::shared_ptr<detail::ChildState>, IoError> launch(Prepared& prepared) {
    if (!started_) return tl::unexpected(start_error_);
    Request request{&prepared, {}};
    auto reply = request.reply.get_future();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(&request);
    }
    wake();
    return reply.get();
  }

 private:
  Launcher() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      start_error_ = IoError::from_errno(errno);
      return;
    }
    // It must outlive every child, so it is detached and never ends.
    auto started = task_kit::spawn_detached(
        {.name = "child-launcher", .stack_size = task_kit::small_stack_size}, [this] { run(); });
    if (started) {
      started_ = true;
    } else {
      start_error_ = IoError::from_errno(started.error().code);
    }
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      try {
        fds.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        for (const auto& c : children_) fds.push_back({c->pidfd, POLLIN, 0});
        // The relayed error outputs follow, in the order of their children.
        for (const auto& c : children_) {
          if (c->error_fd >= 0) fds.push_back({c->error_fd, POLLIN, 0});
        }
        // Then the progress pipes, in the same order.
        for (const auto& c : children_) {
          if (c->progress_fd >= 0) fds.push_back({c->progress_fd, POLLIN, 0});
        }
        int n = ::poll(fds.data(), fds.size(), poll_timeout_ms());
        end_groups_due();
        if (n < 0) continue;  // EINTR
        std::size_t at = 1 + children_.size();
        for (const auto& c : children_) {
          if (c->error_fd < 0) continue;
          if (fds[at].fd == c->error_fd && fds[at].revents != 0) (void)relay_error_output(*c);
          ++at;
        }
        for (const auto& c : children_) {
          if (c->progress_fd < 0) continue;
          if (at < fds.size() && fds[at].fd == c->progress_fd && fds[at].revents != 0) {
            read_progress(*c, false);
          }
          ++at;
        }
        // Children started by the requests below were not polled: reap looks at the first ones.
        const std::size_t polled = children_.size();
        if (fds[0].revents & POLLIN) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
          serve_requests();
        }
        reap(fds, polled);
      } catch (...) {
        logger.error("child launcher pass failed");
      }
    }
  }

  void serve_requests() {
    std::deque<Request*> requests;
    {
      std::lock_guard lock(mutex_);
      requests.swap(requests_);
    }
    for (auto* request : requests) {
      tl::expected<std::shared_ptr<detail::ChildState>, IoError> result;
      {
        // Under the groups' lock, so that `end_groups` sees every group that exists.
        std::lock_guard lock(groups_mutex_);
        if (closing_) {
          result = tl::unexpected(IoError::other(exiting_text));
        } else {
          result = fork_exec(*request->prepared);
          if (result && (*result)->leads_group) leaders_.push_back(*result);
        }
      }
      if (result) children_.push_back(*result);
      request->reply.set_value(std::move(result));
    }
  }

  // Until the first group due to be killed, and meanwhile every `group_look_interval`, to see
  // whether the groups are empty already.
  int poll_timeout_ms() const {
    if (ending_.empty()) return -1;
    auto first = ending_.front().kill_at;
    for (const auto& e : ending_) first = std::min(first, e.kill_at);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, group_look_interval.count()));
  }

  // The groups whose short wait after SIGTERM is over, or that have nobody left but their
  // exited leader: SIGKILL, then their leader is reaped (until then its pid, and so the group
  // id, names nobody else).
  void end_groups_due() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Ending> still;
    for (auto& e : ending_) {
      if (e.kill_at > now && group_has_others(e.child->pid)) {
        still.push_back(std::move(e));
        continue;
      }
      std::lock_guard lock(groups_mutex_);
      ::kill(-e.child->pid, SIGKILL);
      int status = 0;
      while (::waitpid(e.child->pid, &status, 0) < 0 && errno == EINTR) {
      }
      std::erase(leaders_, e.child);
      groups_changed_.notify_all();
    }
    ending_ = std::move(still);
  }

 public:
  // See `end_process_groups` (child.hpp).
  void end_groups(std::chrono::steady_clock::duration wait) {
    std::unique_lock lock(groups_mutex_);
    closing_ = true;
    if (leaders_.empty()) return;
    for (const auto& c : leaders_) ::kill(-c->pid, SIGTERM);
    groups_changed_.wait_for(lock, wait, [&] { return leaders_.empty(); });
    // The leaders still there are not reaped yet: their pids still name their groups.
    for (const auto& c : leaders_) ::kill(-c->pid, SIGKILL);
  }

 private:
  // Reaps every child whose descriptor reported its exit.
  void reap(const std::vector<pollfd>& fds, std::size_t polled) {
    std::vector<std::shared_ptr<detail::ChildState>> still;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      auto& c = children_[i];
      bool ready = i < polled && fds[i + 1].fd == c->pidfd &&
                   (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR));
      if (!ready) {
        still.push_back(std::move(c));
        continue;
      }
      int status = 0;
      if (c->leads_group) {
        // Its status is taken without reaping it: the exited leader keeps its pid, so the group
        // id names its group alone until the group has been ended (`end_groups_due`).
        siginfo_t info{};
        int r;
        do {
          r = ::waitid(P_PID, static_cast<id_t>(c->pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        if (r == 0 && info.si_pid == 0) {
          still.push_back(std::move(c));
          continue;
        }
        status = r < 0 ? -1 : wait_status_of(info);
        // What is left of its group goes with it: SIGTERM now (a trap, a temporary file's
        // removal run), SIGKILL after a short wait, or as soon as nobody is left in it.
        ::kill(-c->pid, SIGTERM);
        ending_.push_back({c, std::chrono::steady_clock::now() + group_term_wait});
        end_groups_due();
      } else {
        pid_t r;
        do {
          r = ::waitpid(c->pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
          still.push_back(std::move(c));
          continue;
        }
        if (r < 0) status = -1;  // reaped by someone else: the status is unknown
      }
      // Everything the child wrote before its exit is in the pipe by now. What a process it
      // left behind writes later is not relayed.
      if (c->error_fd >= 0 && relay_error_output(*c)) {
        ::close(c->error_fd);
        c->error_fd = -1;
        std::lock_guard lock(c->mutex);
        if (!is_blank(c->error_partial)) c->error_last = std::move(c->error_partial);
        c->error_partial.clear();
      }
      if (c->progress_fd >= 0) read_progress(*c, true);
      {
        std::lock_guard lock(c->mutex);
        c->status = status;
      }
      c->exited.notify_all();
      c->exited_token.cancel();
    }
    children_ = std::move(still);
  }

  tl::expected<std::shared_ptr<detail::ChildState>, IoError> fork_exec(Prepared& p) {
    int errorfd[2] = {-1, -1};
    if (p.error_output == ErrorOutput::relay) {
      if (::pipe2(errorfd, O_CLOEXEC) != 0) return tl::unexpected(IoError::from_errno(errno));
      p.error_write_fd = errorfd[1];
    }
    struct CloseOnReturn {
      int& fd;
      ~CloseOnReturn() {
        if (fd >= 0) ::close(fd);
      }
    } close_error_read{errorfd[0]}, close_error_write{errorfd[1]};
    int progressfd[2] = {-1, -1};
    CloseOnReturn close_progress_read{progressfd[0]}, close_progress_write{progressfd[1]};
    if (!p.progress_env.empty()) {
      if (::pipe2(progressfd, O_CLOEXEC) != 0) return tl::unexpected(IoError::from_errno(errno));
      p.progress_write_fd = progressfd[1];
      // Built before the fork, as the rest of the environment; an entry of that name the
      // environment had is replaced.
      const std::string prefix = p.progress_env + "=";
      std::erase_if(p.env, [&](const std::string& e) { return e.starts_with(prefix); });
      p.env.push_back(fmt::format("{}={}", p.progress_env, progressfd[1]));
      p.envp.clear();
      for (auto& e : p.env) p.envp.push_back(e.data());
      p.envp.push_back(nullptr);
    }
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return tl::unexpected(IoError::from_errno(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      exec_child(p, pipefd[1], parent);
    }
    const int fork_errno = errno;
    ::close(pipefd[1]);
    if (pid < 0) {
      ::close(pipefd[0]);
      return tl::unexpected(IoError::from_errno(fork_errno));
    }
    ChildFailure failure{};
    std::size_t got = 0;
    while (got < sizeof failure) {
      auto n = ::read(pipefd[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(pipefd[0]);
    if (got > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (failure.stage == 2) return tl::unexpected(IoError::other(parent_gone_text));
      return tl::unexpected(IoError::from_errno(failure.code));
    }
    auto state = std::make_shared<detail::ChildState>();
    state->pid = pid;
    state->leads_group = p.process_group == ProcessGroup::own;
    state->pidfd = pidfd_open(pid);
    if (state->pidfd < 0) {
      const int e = errno;
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return tl::unexpected(IoError::from_errno(e));
    }
    if (errorfd[0] >= 0) {
      const int flags = ::fcntl(errorfd[0], F_GETFL);
      if (flags == -1 || ::fcntl(errorfd[0], F_SETFL, flags | O_NONBLOCK) == -1) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return tl::unexpected(IoError::from_errno(e));
      }
      state->error_fd = std::exchange(errorfd[0], -1);
    }
    if (progressfd[0] >= 0) {
      const int flags = ::fcntl(progressfd[0], F_GETFL);
      if (flags != -1 && ::fcntl(progressfd[0], F_SETFL, flags | O_NONBLOCK) != -1) {
        state->progress_fd = std::exchange(progressfd[0], -1);
      }
      // Without a readable pipe the child's progress is not known; it still runs.
    }
    return state;
  }

  // A group leader that has exited, its group sent SIGTERM, and when the group gets SIGKILL.
  struct Ending {
    std::shared_ptr<detail::ChildState> child;
    std::chrono::steady_clock::time_point kill_at;
  };

  int wake_fd_ = -1;
  bool started_ = false;
  IoError start_error_;
  std::mutex mutex_;
  std::deque<Request*> requests_;
  std::vector<std::shared_ptr<detail::ChildState>> children_;  // launcher thread only
  std::vector<Ending> ending_;                                 // launcher thread only
  // Held while a group is signalled by its id and while a group leader is reaped, so that a
  // signalled group id always names the group of an unreaped leader of ours.
  std::mutex groups_mutex_;
  std::condition_variable groups_changed_;
  std::vector<std::shared_ptr<detail::ChildState>> leaders_;  // not yet reaped
  bool closing_ = false;  // `end_groups` ran: nothing more is started
};

}  // namespace

std::string ShutdownOutcome::debug() const {
  return fmt::format("{}({})", kind == Kind::Exited ? "Exited" : "KillSent", status);
}

void end_process_groups(std::chrono::steady_clock::duration wait) {
  Launcher::instance().end_groups(wait);
}

tl::expected<Child, IoError> spawn(Command command) {
  Prepared p;
  auto path = resolve_program(command.program);
  if (!path) return tl::unexpected(path.error());
  p.path = std::move(*path);
  p.args.reserve(command.args.size() + 1);
  p.args.push_back(command.program);
  for (auto& a : command.args) p.args.push_back(std::move(a));
  p.env = std::move(command.env);
  p.process_group = command.process_group;
  p.error_output = command.error_output;
  p.progress_env = std::move(command.progress_env);
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  auto state = Launcher::instance().launch(p);
  if (!state) return tl::unexpected(state.error());
  logger.debug("spawned child process", {{"pid", (*state)->pid}});
  return Child(std::move(*state));
}

Child::Child(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_ && !exit_status()) (void)send_kill();
}

int Child::pid() const {
  return state_ ? state_->pid : 0;
}

std::optional<int> Child::exit_status() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

task_kit::CancellationToken Child::exited() const {
  return state_->exited_token;
}

std::string Child::last_progress_line() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->progress_last;
}

std::string Child::last_error_line() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  std::string_view line = state_->error_last;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (line.size() > max_error_line_bytes) line.remove_prefix(line.size() - max_error_line_bytes);
  return std::string(line);
}

std::string describe_wait_status(int status) {
  if (status != -1 && WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (status != -1 && WIFSIGNALED(status)) {
    return fmt::format("killed by signal {}", WTERMSIG(status));
  }
  return fmt::format("wait status {}", status);
}

int Child::wait() {
  std::unique_lock lock(state_->mutex);
  state_->exited.wait(lock, [&] { return state_->status.has_value(); });
  return *state_->status;
}

std::variant<int, Child> Child::wait_with_timeout(Duration limit) && {
  const auto now = std::chrono::steady_clock::now();
  if (limit >= std::chrono::steady_clock::time_point::max() - now) return wait();
  std::unique_lock lock(state_->mutex);
  if (state_->exited.wait_until(lock, now + limit, [&] { return state_->status.has_value(); })) {
    return *state_->status;
  }
  lock.unlock();
  return std::move(*this);
}

tl::expected<void, IoError> Child::send_kill() {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return {};
  if (pidfd_send_signal(state_->pidfd, SIGKILL) != 0 && errno != ESRCH) {
    return tl::unexpected(IoError::from_errno(errno));
  }
  return {};
}

tl::expected<void, SendSignalError> Child::send_sigterm() const {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return tl::unexpected(SendSignalError{SendSignalError::Kind::ChildGone, 0});
  if (pidfd_send_signal(state_->pidfd, SIGTERM) != 0 && errno != ESRCH) {
    return tl::unexpected(SendSignalError{SendSignalError::Kind::Kill, errno});
  }
  return {};
}

tl::expected<std::variant<int, Child>, ErrorWithChild<KillAndWaitError>>
Child::kill_and_wait_with_timeout(Duration limit) && {
  if (auto sent = send_kill(); !sent) {
    return tl::unexpected(ErrorWithChild<KillAndWaitError>{
        std::move(*this), KillAndWaitError{KillAndWaitError::Kind::Kill, sent.error()}});
  }
  return std::move(*this).wait_with_timeout(limit);
}

tl::expected<ShutdownOutcome, ErrorWithChild<ShutdownError>> Child::shutdown(
    Duration graceful, Duration kill_wait) && {
  using E = ErrorWithChild<ShutdownError>;
  if (auto sent = send_sigterm(); !sent) {
    return tl::unexpected(E{std::move(*this), ShutdownError{ShutdownError::GracefulTermination{
                                                  GracefulTerminationError{sent.error()}}}});
  }
  auto waited = std::move(*this).wait_with_timeout(graceful);
  if (auto* status = std::get_if<int>(&waited)) {
    return ShutdownOutcome{ShutdownOutcome::Kind::Exited, *status};
  }
  auto killed = std::get<Child>(std::move(waited)).kill_and_wait_with_timeout(kill_wait);
  if (!killed) {
    return tl::unexpected(E{std::move(killed.error().child),
                            ShutdownError{ShutdownError::Kill{std::move(killed.error().error)}}});
  }
  if (auto* status = std::get_if<int>(&*killed)) {
    return ShutdownOutcome{ShutdownOutcome::Kind::KillSent, *status};
  }
  return tl::unexpected(E{std::get<Child>(std::move(*killed)),
                          ShutdownError{ShutdownError::KillTimeout{
                              std::chrono::duration_cast<std::chrono::nanoseconds>(kill_wait)}}});
}

std::string Child::debug() const {
  return fmt::format("Child {{ child: Process {{ pid: {} }} }}", pid());
}

}  // namespace trelvon::managed_process
