/*
 * Turns blocked SIGINT and SIGTERM into readable descriptors and waits on them with poll. Each
 * receiver owns one non-blocking signalfd, and a token's cancellation is turned into an eventfd,
 * so a single poll can wake for either. Both the listener and `recv` wait through `wait_readable`
 * and then call `take`, which removes the delivery from the pending set. A signal must be blocked
 * before its signalfd is of use, so `install` blocks it first.
 */
#include <trelvon/os_shutdown_requests/shutdown_requests.hpp>

#include <trelvon/log/log.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace trelvon::os_shutdown_requests {
namespace {

const log::Logger node_logger{"trelvon_node"};

tl::expected<void, InstallError> block(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // pthread_sigmask returns the error number itself and does not set errno, so `rc` goes into the
  // error. SIG_BLOCK adds to the thread's mask and leaves signals already blocked as they are.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return tl::unexpected(InstallError{rc});
  }
  return {};
}

// An eventfd that becomes readable when the token is cancelled.
class CancelFd {
 public:
  explicit CancelFd(const task_kit::CancellationToken& token)
      : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    callback_.emplace(token, [this] {
      const std::uint64_t one = 1;
      // Nothing reads the eventfd, so after one write it stays readable and a later poll still
      // sees the cancellation.
      if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
    });
  }
  ~CancelFd() {
    // Members are destroyed only after this body, so without the explicit reset the callback would
    // still be registered when the fd is closed.
    callback_.reset();  // no write can happen after this, so the fd may be closed
    if (fd_ >= 0) close(fd_);
  }
  // The callback captures `this` and the fd has one owner, so a copy would close it twice.
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<task_kit::CancelCallback> callback_;
};

// Waits until one of `fds` is readable or the token is cancelled. Returns the index of a
// readable fd (a random one when several are), or nothing when cancelled first.
std::optional<std::size_t> wait_readable(const std::vector<int>& fds,
                                         const task_kit::CancellationToken& token) {
  CancelFd cancel(token);
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  // The cancel fd goes last, so indexes in `polled` match those in `fds`. If eventfd failed, the
  // entry holds -1, which poll ignores.
  polled.push_back({cancel.fd(), POLLIN, 0});
  for (;;) {
    if (cancel.fd() < 0 && token.is_cancelled()) return std::nullopt;
    // Cleared each round so that a poll interrupted by a signal handler cannot leave old bits that
    // look like readiness.
    for (auto& p : polled) p.revents = 0;
    // Without an eventfd nothing can wake poll on cancellation, so it wakes every 100 ms to look
    // at the token.
    const int n = poll(polled.data(), polled.size(), cancel.fd() < 0 ? 100 : -1);
    // A poll error other than EINTR gives the caller the same empty result as a cancellation.
    if (n < 0 && errno != EINTR) return std::nullopt;
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (polled[i].revents & POLLIN) ready.push_back(i);
    }
    if (!ready.empty()) {
      thread_local std::minstd_rand engine{std::random_device{}()};
      // Both bounds are inclusive: with two fds ready the range is 0 to 1, and each is equally
      // likely.
      return ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(engine)];
    }
    if (token.is_cancelled()) return std::nullopt;
  }
}

}  // namespace

std::string InstallError::message() const {
  return fmt::format("failed to register the shutdown request listener: {}", std::strerror(code));
}

std::vector<std::string> InstallError::causes() const {
  return {std::strerror(code)};
}

std::string InstallError::debug() const {
  // Doubled braces print as single ones, and `{:?}` puts the text in quotes and escapes it.
  return fmt::format("InstallError {{ source: Os {{ code: {}, message: {:?} }} }}", code,
                     std::string(std::strerror(code)));
}

tl::expected<void, InstallError> block_shutdown_signals() {
  return block({SIGINT, SIGTERM});
}

namespace detail {

tl::expected<SignalReceiver, InstallError> SignalReceiver::install(int signal) {
  if (auto b = block({signal}); !b) return tl::unexpected(b.error());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  // The -1 asks for a new descriptor. SFD_NONBLOCK is what lets the loop in `take` end when
  // nothing is queued.
  const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return tl::unexpected(InstallError{errno});
  return SignalReceiver(fd);
}

// The source is left with -1, so only one object closes the descriptor.
SignalReceiver::SignalReceiver(SignalReceiver&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

SignalReceiver& SignalReceiver::operator=(SignalReceiver&& other) noexcept {
  // Without this check a self-move would close the descriptor and keep its number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SignalReceiver::~SignalReceiver() {
  if (fd_ >= 0) close(fd_);
}

bool SignalReceiver::take() {
  signalfd_siginfo info;
  bool took = false;
  // Read every queued delivery: they merge into this one notification.
  while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) took = true;
  return took;
}

tl::expected<void, task_kit::WaitError> SignalReceiver::recv(
    const task_kit::CancellationToken& token) {
  for (;;) {
    // Tried before waiting, so a delivery already pending is returned even if the token is
    // cancelled.
    if (take()) return {};
    if (!wait_readable({fd_}, token))
      return tl::unexpected(task_kit::WaitError{task_kit::Failure::cancelled});
  }
}

}  // namespace detail

tl::expected<ctrl_c::Receiver, InstallError> ctrl_c::install() {
  auto r = detail::SignalReceiver::install(SIGINT);
  if (!r) return tl::unexpected(r.error());
  return ctrl_c::Receiver(std::move(*r));
}

tl::expected<termination::Receiver, InstallError> termination::install() {
  auto r = detail::SignalReceiver::install(SIGTERM);
  if (!r) return tl::unexpected(r.error());
  return termination::Receiver(std::move(*r));
}

bool shutdown_signal_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  // The result covers signals pending for the process and for the calling thread; reading the
  // signalfd removes them from it.
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void shutdown_signal_listener(ctrl_c::Receiver ctrl_c, termination::Receiver termination,
                              task_kit::CancellationToken shutdown_requested,
                              task_kit::CancellationToken stop) {
  for (;;) {
    // Index 0 is SIGINT and 1 is SIGTERM. If both are pending, the random pick decides which
    // message is logged, and the other signal stays pending.
    auto which = wait_readable({ctrl_c.fd(), termination.fd()}, stop);
    if (!which) return;  // stop first: end silently
    const bool is_ctrl_c = *which == 0;
    if (!(is_ctrl_c ? ctrl_c.take() : termination.take())) continue;  // spurious wake-up
    // Cancelled first: whatever waits on it should not wait for the log line.
    shutdown_requested.cancel();
    node_logger.info(is_ctrl_c ? "Ctrl+C received; shutting down"
                               : "termination requested; shutting down");
    break;
  }
  stop.wait();
}

}  // namespace trelvon::os_shutdown_requests
