/*
 * Runs real child processes through spawn, wait, shutdown and drop, and checks how they end and
 * what the errors say. Where a signal must not arrive too early, the script first writes to an
 * inherited pipe and the test blocks on reading it. A process is then watched from outside its
 * `Child` through `/proc` or a pidfd. The limits of 10s only bound a failing run, while the short
 * ones (50ms, 300ms) are lower bounds that the tests measure.
 */
#include <trelvon/managed_process/child.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace trelvon::managed_process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `PATH` is passed because the scripts call programs such as `sleep` and `cut` by bare name.
Command sh(std::string script) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = {"PATH=/usr/bin:/bin"}};
}

// A pipe whose write end the child inherits; the child writes one line when it is ready.
struct ReadyPipe {
  int fds[2];
  ReadyPipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~ReadyPipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // The child inherits the descriptor under the same number, so a write end of 4 becomes `>&4` in
  // the script.
  std::string redirect() const { return ">&" + std::to_string(fds[1]); }
  // Call it once, after `spawn`: it closes the parent's write end, which the child must have
  // inherited by then. With that end closed, a child that dies before writing makes `read` return
  // 0 and the assertion fail; otherwise the read would block forever.
  void wait_ready() {
    ::close(fds[1]);
    // Tells the destructor that this end is closed, as the number may belong to another file by
    // then.
    fds[1] = -1;
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
  }
};

// A zombie keeps its `/proc` entry until it is reaped, so false means both ended and reaped.
bool process_exists(int pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

TEST(ManagedProcess, ChildThatExitsOnSigtermIsExitedAndReaped) {
  ReadyPipe ready;
  // `exec` puts `sleep` in the shell's place under the same pid, so the signal reaches it directly
  // and no second process is left.
  auto child = spawn(sh("echo ready " + ready.redirect() + "; exec sleep 1000"));
  ASSERT_TRUE(child) << child.error().message();
  ready.wait_ready();
  // Taken now because `shutdown` consumes the child.
  const int pid = child->pid();
  auto outcome = std::move(*child).shutdown(5s, 10s);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->kind, ShutdownOutcome::Kind::Exited);
  EXPECT_TRUE(WIFSIGNALED(outcome->status));
  EXPECT_EQ(WTERMSIG(outcome->status), SIGTERM);
  EXPECT_FALSE(process_exists(pid)) << "no zombie is left";
}

TEST(ManagedProcess, ChildIgnoringSigtermIsKilledOnlyAfterTheGracefulWait) {
  ReadyPipe ready;
  // An ignored signal stays ignored across `exec`, so `sleep` ignores SIGTERM too. The ready line
  // comes after the trap; a SIGTERM before it would end the shell and the kill would never be
  // needed.
  auto child = spawn(sh("trap '' TERM; echo ready " + ready.redirect() + "; exec sleep 1000"));
  ASSERT_TRUE(child);
  ready.wait_ready();
  const auto start = Clock::now();
  auto outcome = std::move(*child).shutdown(300ms, 10s);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // An earlier return would mean that SIGKILL did not wait for the graceful limit.
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(outcome->kind, ShutdownOutcome::Kind::KillSent);
  EXPECT_EQ(WTERMSIG(outcome->status), SIGKILL);
}

TEST(ManagedProcess, ShutdownOfAReapedChildReportsItGoneAndHandsItBack) {
  auto child = spawn(sh("exit 3"));
  ASSERT_TRUE(child);
  // This wait reaps the child, which leaves the later `shutdown` no process to signal.
  EXPECT_EQ(WEXITSTATUS(child->wait()), 3);
  auto outcome = std::move(*child).shutdown(1s, 1s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "graceful termination: child process is gone");
  EXPECT_EQ(outcome.error().error.debug(),
            "GracefulTermination(GracefulTerminationError { inner: ChildGone })");
  // The raw wait status holds the exit code in its second byte: 3 is stored as 768, and 768 >> 8
  // is 3. A missing status gives -1 >> 8, which is -1, and fails.
  EXPECT_EQ(outcome.error().child.exit_status().value_or(-1) >> 8, 3);
}

TEST(ManagedProcess, WaitWithTimeoutHandsBackARunningChildAndAcceptsHugeLimits) {
  ReadyPipe ready;
  auto child = spawn(sh("echo ready " + ready.redirect() + "; exec sleep 1000"));
  ASSERT_TRUE(child);
  ready.wait_ready();
  const auto start = Clock::now();
  auto waited = std::move(*child).wait_with_timeout(50ms);
  EXPECT_GE(Clock::now() - start, 50ms);
  // On timeout the variant holds the `Child` itself, still running and usable; once the child has
  // ended it holds the wait status.
  ASSERT_TRUE(std::holds_alternative<Child>(waited));
  auto running = std::get<Child>(std::move(waited));
  ASSERT_TRUE(running.send_kill());
  // The largest duration would overflow if it were simply added to the current time, so this
  // checks that the limit is handled, not only that the wait ends.
  auto done = std::move(running).wait_with_timeout(Child::Duration::max());
  ASSERT_TRUE(std::holds_alternative<int>(done));
  EXPECT_EQ(WTERMSIG(std::get<int>(done)), SIGKILL);
}

TEST(ManagedProcess, DroppingARunningChildKillsAndReapsIt) {
  ReadyPipe ready;
  auto child = spawn(sh("echo ready " + ready.redirect() + "; exec sleep 1000"));
  ASSERT_TRUE(child);
  ready.wait_ready();
  const int pid = child->pid();
  // Opened while the child lives: a pidfd keeps naming this process even if its pid is reused, and
  // polls readable once it has ended.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(fd, 0);
  { auto dropped = std::move(*child); }
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  ::close(fd);
}

TEST(ManagedProcess, RelayedErrorOutputKeepsTheLastLineAndTheExitIsObservable) {
  // Three times the limit, so that the start of the line has to be discarded. What remains is the
  // last `max_error_line_bytes` bytes: the closing `z` and one `x` fewer than the limit before it.
  const std::string long_line(3 * Child::max_error_line_bytes, 'x');
  struct Case {
    std::string name;
    std::string script;
    std::string last_line;
    std::string status;
  };
  // The cases also fix the trimming: a line holding only spaces and `\r` counts as blank, and
  // "unfinished  " loses its trailing spaces.
  const Case cases[] = {
      {"the last of several lines",
       "printf 'Traceback\\n  File x\\nBadModule: no y\\n' >&2; exit 3", "BadModule: no y",
       "exit status 3"},
      {"blank lines after it do not count", "printf 'cause\\n\\n  \\r\\n' >&2; exit 1", "cause",
       "exit status 1"},
      {"a line without its newline", "printf 'first\\nunfinished  ' >&2; exit 2", "unfinished",
       "exit status 2"},
      {"nothing written", "exit 0", "", "exit status 0"},
      {"killed by a signal", "echo dying >&2; kill -9 $$", "dying", "killed by signal 9"},
      {"the end of a long line", "printf 'a%sz\\n' " + long_line + " >&2; exit 1",
       long_line.substr(0, Child::max_error_line_bytes - 1) + "z", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = sh(c.script);
    command.error_output = ErrorOutput::relay;
    auto child = spawn(std::move(command));
    ASSERT_TRUE(child) << child.error().message();
    // Once `exited()` fires, the status and the last line must both be there without a call to
    // `wait`.
    ASSERT_TRUE(child->exited().wait(task_kit::Deadline::after(10s)));
    ASSERT_TRUE(child->exit_status());
    EXPECT_EQ(describe_wait_status(*child->exit_status()), c.status);
    EXPECT_EQ(child->last_error_line(), c.last_line);
  }
}

TEST(ManagedProcess, AChildInItsOwnProcessGroupLeadsIt) {
  struct Case {
    ProcessGroup group;
    bool leads;
  };
  for (const auto& c : {Case{ProcessGroup::own, true}, Case{ProcessGroup::inherit, false}}) {
    SCOPED_TRACE(c.leads);
    // Field 5 of /proc/PID/stat is the process group.
    auto command = sh("cut -d' ' -f5 /proc/$$/stat >&2");
    command.process_group = c.group;
    command.error_output = ErrorOutput::relay;
    auto child = spawn(std::move(command));
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(child->exited().wait(task_kit::Deadline::after(10s)));
    // `$$` is the shell's own pid, the same as `child->pid()`, so equal numbers mean the child
    // leads its group. An inherited group has another leader's number.
    EXPECT_EQ(child->last_error_line() == std::to_string(child->pid()), c.leads)
        << child->last_error_line();
  }
}

// What a child started and left behind (here a process that ignores SIGTERM) goes with a
// child that leads its own group, and stays when the child shares the node's group.
TEST(ManagedProcess, AChildsOwnProcessGroupEndsWithIt) {
  struct Case {
    ProcessGroup group;
    bool left_behind_ends;
  };
  for (const auto& c : {Case{ProcessGroup::own, true}, Case{ProcessGroup::inherit, false}}) {
    SCOPED_TRACE(c.left_behind_ends);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // `$!` is the pid of the background subshell, and `exec` lets `sleep` keep it, so the number
    // read from the pipe names the process left behind.
    auto command = sh("(trap '' TERM; exec sleep 1000) & echo $! >&" + std::to_string(fds[1]) +
                      "; exec sleep 1000");
    command.process_group = c.group;
    auto child = spawn(std::move(command));
    ::close(fds[1]);
    ASSERT_TRUE(child) << child.error().message();
    char text[32] = {};
    ASSERT_GT(::read(fds[0], text, sizeof text - 1), 0);
    ::close(fds[0]);
    const int left_behind = std::atoi(text);
    ASSERT_GT(left_behind, 0);
    // Must be opened before `shutdown`, while the process is sure to exist.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, left_behind, 0));
    ASSERT_GE(fd, 0);
    auto outcome = std::move(*child).shutdown(5s, 10s);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->kind, ShutdownOutcome::Kind::Exited);
    pollfd p{fd, POLLIN, 0};
    // An expected end gets up to 10s. An expected survivor is polled with a timeout of 0, which
    // returns 0 at once, and the SIGKILL below then removes it.
    EXPECT_EQ(::poll(&p, 1, c.left_behind_ends ? 10'000 : 0), c.left_behind_ends ? 1 : 0);
    ::kill(left_behind, SIGKILL);
    ::close(fd);
  }
}

// What is left of a group gets SIGTERM before SIGKILL: a trap (a cleanup) runs.
TEST(ManagedProcess, WhatIsLeftOfAGroupGetsSigtermFirst) {
  // The pid in the name keeps test runs in parallel processes apart.
  const auto cleaned =
      std::filesystem::temp_directory_path() / ("group-cleaned-" + std::to_string(::getpid()));
  std::filesystem::remove(cleaned);
  // The leader blocks in `read` until the member has set its trap, so the group cannot be
  // signalled too early. The member runs `sleep` in the background and waits, because a shell runs
  // a trap during `wait` at once but would hold it back until a foreground `sleep` ended.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The member says it has its trap, then the leader exits by itself.
  auto command = sh("(trap 'echo cleaned > " + cleaned.string() + "; exit 0' TERM; echo x >&" +
                    std::to_string(fds[1]) + "; sleep 1000 & wait) & read line <&" +
                    std::to_string(fds[0]) + "; exit 0");
  command.process_group = ProcessGroup::own;
  auto child = spawn(std::move(command));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->exited().wait(task_kit::Deadline::after(10s)));
  // The leader's exit can be seen before the rest of the group is gone, so the file and the
  // reaping are both polled for. The second loop gets 10s beyond this same point.
  const auto until = Clock::now() + 10s;
  while (!std::filesystem::exists(cleaned) && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(cleaned)) << "the trap did not run";
  std::filesystem::remove(cleaned);
  // Then SIGKILL for the rest (the sleep), and the leader is reaped.
  const int pid = child->pid();
  while (process_exists(pid) && Clock::now() < until + 10s) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_exists(pid));
}

TEST(ManagedProcess, SpawnFailures) {
  const auto plain_file = std::filesystem::temp_directory_path() /
                          ("managed-process-test-" + std::to_string(::getpid()));
  {
    // `fopen` creates the file without execute permission, which is what gives errno 13 below.
    std::FILE* f = std::fopen(plain_file.c_str(), "w");
    std::fclose(f);
  }
  struct Case {
    std::string name;
    Command command;
    std::string message;
  };
  const Case cases[] = {
      {"missing program",
       {.program = "/nonexistent/trelvon-worker"},
       "No such file or directory (os error 2)"},
      {"missing on PATH",
       {.program = "trelvon-no-such-program-x"},
       "No such file or directory (os error 2)"},
      {"not executable", {.program = plain_file.string()}, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(c.command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), c.message);
  }
  std::filesystem::remove(plain_file);
}

// The doubled prefix in "kill: kill:" is intended: the outer one comes from `ShutdownError`, the
// inner one from the error it wraps.
TEST(ManagedProcess, ErrorTexts) {
  struct Case {
    ShutdownError error;
    std::string message;
  };
  const Case cases[] = {
      {{ShutdownError::KillTimeout{10s}}, "process still running 10s after the kill"},
      {{ShutdownError::KillTimeout{1500ms}}, "process still running 1.5s after the kill"},
      {{ShutdownError::Kill{{KillAndWaitError::Kind::Kill, IoError::from_errno(EPERM)}}},
       "kill: kill: Operation not permitted (os error 1)"},
      {{ShutdownError::GracefulTermination{{{SendSignalError::Kind::Kill, ESRCH}}}},
       "graceful termination: kill: No such process (os error 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(ManagedProcess, ChildrenDieWithTheirParentEvenWithTermBlocked) {
  // The stand-in node prints its own pid and its child's pid on standard output.
  FILE* out = ::popen(TEST_PARENT, "r");
  ASSERT_NE(out, nullptr);
  int parent = 0;
  int grandchild = 0;
  // If the child could not be started, the program prints "error ..." instead, no number is read
  // and the test stops here.
  ASSERT_EQ(std::fscanf(out, "%d %d", &parent, &grandchild), 2);
  // The pidfd is taken before the parent is killed, since afterwards the pid could already be gone
  // or reused.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(fd, 0);
  // Kill the stand-in node without giving it any chance to clean up.
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  ::pclose(out);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "the child outlived its parent";
  ::close(fd);
}

}  // namespace
}  // namespace trelvon::managed_process
