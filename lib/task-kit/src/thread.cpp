/*
 * Starts POSIX threads with a name, stack size and scheduling policy, and joins those that are not
 * detached. Both spawn functions go through `create`, which packs the body into a heap record that
 * the new thread takes over. A refused start comes back as an error value, while an exception
 * leaving a body aborts the process.
 */
#include <trelvon/task_kit/thread.hpp>

#include <trelvon/log/log.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace trelvon::task_kit {
namespace {

const log::Logger logger{"trelvon_task_kit"};

struct Start {
  std::string name;
  Scheduling scheduling;
  UniqueFunction body;
};

void* thread_main(void* arg) {
  // Taking ownership first means the record, with the body and its captures, is destroyed on this
  // thread when the function returns.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    // Linux refuses a name longer than 15 characters outright instead of shortening it, so it is
    // cut here.
    std::string short_name = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
  }
  if (start->scheduling == Scheduling::batch) {
    const sched_param param{};  // the batch policy takes priority 0
    // A refusal is only logged, and the body runs anyway.
    if (int rc = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param); rc != 0) {
      logger.debug("batch scheduling refused; the thread keeps the normal policy",
                   {{"thread", start->name}, {"error", std::strerror(rc)}});
    }
  }
  try {
    start->body();
  } catch (...) {
    const Panic panic = Panic::from_current_exception();
    logger.error("exception escaped a thread body; aborting",
                 {{"thread", start->name}, {"message", panic.message.value_or("")}});
    std::abort();
  }
  return nullptr;
}

tl::expected<pthread_t, SpawnError> create(ThreadOptions options, UniqueFunction body,
                                           bool detached) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return tl::unexpected(SpawnError{rc});
  // Destroys the attributes on every return path below.
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
    return tl::unexpected(SpawnError{rc});
  }
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start =
      std::make_unique<Start>(Start{std::move(options.name), options.scheduling, std::move(body)});
  pthread_t handle;
  if (int rc = pthread_create(&handle, &attr, &thread_main, start.get()); rc != 0) {
    // `start` still owns the record here, so a failed start destroys the body on the calling
    // thread.
    return tl::unexpected(SpawnError{rc});
  }
  (void)start.release();  // owned by the new thread now
  return handle;
}

}  // namespace

std::string SpawnError::message() const {
  return fmt::format("failed to spawn thread: {}", std::strerror(code));
}

std::vector<std::string> SpawnError::causes() const {
  return {std::strerror(code)};
}

std::string SpawnError::debug() const {
  return fmt::format("SpawnError {{ code: {} }}", code);
}

Panic Panic::from_current_exception() {
  Panic p;
  p.exception = std::current_exception();
  try {
    // Rethrows to sort the exception by type, so this must be called from within a handler; with
    // no current exception, `throw;` terminates. A type not listed leaves `message` unset, but
    // `exception` still holds it.
    throw;
  } catch (const std::exception& e) {
    p.message = e.what();
  } catch (const std::string& s) {
    p.message = s;
  } catch (const char* s) {
    p.message = std::string(s);
  } catch (...) {
  }
  return p;
}

tl::expected<Thread, SpawnError> Thread::spawn(ThreadOptions options, UniqueFunction body) {
  auto handle = create(std::move(options), std::move(body), /*detached=*/false);
  if (!handle) return tl::unexpected(handle.error());
  Thread t;
  t.handle_ = static_cast<std::uint64_t>(*handle);
  t.joinable_ = true;
  return t;
}

// Clearing the source's `joinable_` ensures that one handle is joined by one owner.
Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Assigning over a running thread blocks until its body returns; dropping the handle would
    // leave that thread unjoined.
    if (joinable_) join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) join();
}

void Thread::join() {
  if (!joinable_) return;
  // Cleared before the join, so a later `join` or the destructor returns at once.
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

tl::expected<void, SpawnError> spawn_detached(ThreadOptions options, UniqueFunction body) {
  // The handle is dropped after the error check: a detached thread releases its own resources and
  // cannot be joined.
  auto handle = create(std::move(options), std::move(body), /*detached=*/true);
  if (!handle) return tl::unexpected(handle.error());
  return {};
}

}  // namespace trelvon::task_kit
