#include <trelvon/proto/messages.pb.h>
#include <trelvon/action_worker_stream/attach.hpp>
#include <trelvon/grpc_frame/status.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/thread_pool.hpp>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/sync_stream.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace trelvon::action_worker_stream {

namespace msg = trelvon::messages;
namespace awp = trelvon::action_worker_python;

std::string CallError::message() const {
  return fmt::format("worker bridge call failed: {} {}", code, details);
}

std::string NoThread::message() const {
  return fmt::format("no thread for an action ({}); the worker does not attach", reason);
}

std::string AttachError::message() const {
  return std::visit([](const auto& kind) { return kind.message(); }, kind);
}

namespace {

const std::string attach_method_name = attach_method;

// A message without a copy: the slice owns the string.
grpc::ByteBuffer buffer_of(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

// The serialized envelope of kind `kind` carrying `message`.
template <typename Message>
std::string envelope_of(msg::MessageKind kind, const Message& message) {
  msg::Envelope envelope;
  envelope.set_kind(kind);
  message.SerializeToString(envelope.mutable_payload());
  return envelope.SerializeAsString();
}

// Every message that carries the worker's clock lets the node measure it against its own.
std::string ack_envelope(std::uint64_t delivery_id) {
  msg::Ack ack;
  ack.set_acked_delivery_id(delivery_id);
  ack.set_clock_ns(awp::limit_clock_ns());
  return envelope_of(msg::MESSAGE_KIND_ACK, ack);
}

std::string hello_envelope(std::uint64_t worker_id) {
  msg::WorkerHello hello;
  hello.set_worker_id(worker_id);
  hello.set_clock_ns(awp::limit_clock_ns());
  hello.set_wall_clock_us(awp::wall_clock_ns() / 1000);
  return envelope_of(msg::MESSAGE_KIND_WORKER_HELLO, hello);
}

std::string limit_request_envelope(const std::vector<std::uint64_t>& delivery_ids) {
  msg::CallLimitRequest request;
  request.mutable_delivery_ids()->Add(delivery_ids.begin(), delivery_ids.end());
  request.set_clock_ns(awp::limit_clock_ns());
  return envelope_of(msg::MESSAGE_KIND_CALL_LIMIT_REQUEST, request);
}

// A plain action runs on the reading thread once its last `quick_runs_to_inline` runs each took
// less than `quick_action`; any other goes to a thread of its own at once.
constexpr auto quick_action = std::chrono::milliseconds(1);
constexpr std::uint32_t quick_runs_to_inline = 3;
// Actions whose runs are remembered, and the bytes their names may take together (the rest go
// to threads of their own).
constexpr std::size_t remembered_actions = 10000;
constexpr std::size_t remembered_name_bytes = std::size_t{1} << 20;
// How long a plain action may keep the reading thread before another thread takes over the
// reading (a quick action that blocks for once).
constexpr auto reader_hand_over_after = std::chrono::milliseconds(50);
// Ticks without an action on the reading thread after which the watch sleeps until the next.
constexpr int watch_idle_ticks = 50;

// The Attach call on gRPC's blocking API.
//
// One thread at a time holds the reading: it reads dispatches and writes each one's Ack. A
// plain action that was quick in its last runs is run by the reading thread itself, so that it
// costs no hand-over to another thread (a wake-up, the largest cost of an action on this
// stack); any other goes at once to a thread of its own. A watch thread looks every
// `reader_hand_over_after` while actions run on the reading thread; when one action has kept
// it for a whole period, a new thread takes over the reading, and the old one finishes its
// action and then serves dispatches that wait (or ends). At most `limit` plain actions run at
// once; a plain dispatch beyond that waits, in arrival order, for a running one to finish,
// while the reading goes on (`async def` actions go to the runtime's loop and never wait). One
// thread, started before the call and kept for its whole life, runs the dispatches no thread
// could be started for, so that a worker short of threads still runs its actions.
//
// Results are written by the threads that produce them. Writes are serialized by one mutex and
// go out in the order they take it, so a dispatch's Ack (written before the dispatch is run or
// handed over) always precedes its result; a blocking write completes on the writing thread and
// wakes no other thread.
class AttachCall final : public awp::ResultSink {
 public:
  AttachCall(const std::shared_ptr<grpc::Channel>& channel, const Config& config,
             awp::Runtime& runtime)
      : worker_id_(config.worker_id),
        limit_(std::max<std::size_t>(1, config.concurrency)),
        runtime_(runtime),
        channel_(channel),
        method_(attach_method, grpc::internal::RpcMethod::BIDI_STREAMING),
        pool_({.name = "action",
               .stack_size = awp::python_stack_size,
               .idle_timeout = std::chrono::minutes(10),
               .max_idle = limit_ + 1}) {}

  void send(std::string envelope) override {
    grpc::ByteBuffer buffer = buffer_of(std::move(envelope));
    std::lock_guard lock(write_mutex_);
    if (closed_) return;
    if (!stream_->Write(buffer)) closed_ = true;  // the call is over; the reader sees why
  }

  // A job the loop gives back (a plain function under a name that was `async def` at start):
  // it goes to an action thread like any plain dispatch.
  void hand_back(awp::Runtime::Job job) override {
    try {
      {
        std::lock_guard lock(mutex_);
        if (running_ >= limit_) {
          backlog_.push_back(std::move(job));
          return;
        }
        ++running_;
      }
      start_on_thread(std::move(job));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trelvon-worker: a dispatch could not be taken: %s\n", e.what());
    }
  }

  // Starts the thread kept for the call's whole life (`serve_kept`), before the call is made:
  // a worker the system gives no thread at all ends before it attaches.
  tl::expected<void, task_kit::SpawnError> keep_a_thread() {
    return pool_.spawn([this] { serve_kept(); });
  }

  // Runs the call until it is done; its final status. The reading starts on an action thread,
  // so that the calling thread (the main thread) never runs an action: the end of the call
  // never waits for one, and the handlers a user module sets with `signal.signal` (which Python
  // runs on the main thread only) never run inside an unrelated action.
  grpc::Status run() {
    stream_.reset(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            channel_.get(), method_, &context_));
    auto watch = task_kit::spawn_detached({"reader watch", task_kit::small_stack_size}, [this] {
      try {
        watch_reader();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "trelvon-worker: the reader watch ended: %s\n", e.what());
      }
    });
    if (!watch) {
      std::fprintf(stderr,
                   "trelvon-worker: no reader watch (%s): a blocking plain action holds "
                   "up the reading\n",
                   watch.error().message().c_str());
    }
    send(hello_envelope(worker_id_));
    auto asker = task_kit::spawn_detached({"limit asker", task_kit::small_stack_size}, [this] {
      try {
        ask_limits();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "trelvon-worker: the limit asker ended: %s\n", e.what());
      }
    });
    if (!asker) {
      // Calls still run; one that waits here past its limit is withheld.
      std::fprintf(stderr, "trelvon-worker: no limit asker (%s)\n",
                   asker.error().message().c_str());
    }
    if (auto reading = pool_.spawn([this] { read(); }); !reading) {
      read();  // no thread to be had: the calling thread reads
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_; });
    return status_;
  }

 private:
  // Holds the reading until the stream ends (then finishes the call) or another thread takes it
  // over.
  void read() {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      generation = reader_generation_;
    }
    grpc::ByteBuffer incoming;
    while (stream_->Read(&incoming)) {
      auto job = take(incoming);
      incoming.Clear();
      if (!job) continue;
      bool wake_watch = false;
      bool on_reader = false;
      {
        std::lock_guard lock(mutex_);
        if (running_ >= limit_) {
          backlog_.push_back(std::move(*job));
          continue;
        }
        ++running_;
        const auto known = quick_runs_.find(job->name());
        on_reader = known != quick_runs_.end() && known->second >= quick_runs_to_inline;
        if (on_reader) {
          reader_busy_ = true;
          ++reader_action_;
          wake_watch = watch_sleeping_;
        }
      }
      if (!on_reader) {
        start_on_thread(std::move(*job));
        continue;
      }
      if (wake_watch) changed_.notify_all();
      run_timed(std::move(*job));
      bool handed_over = false;
      {
        std::lock_guard lock(mutex_);
        handed_over = generation != reader_generation_;
        if (!handed_over) {
          reader_busy_ = false;
          --running_;
        }
      }
      if (handed_over) {
        serve_backlog();
        return;
      }
    }
    {
      std::lock_guard lock(write_mutex_);
      closed_ = true;  // no write starts after this, and none is in flight
    }
    runtime_.limits().close();
    grpc::Status status = stream_->Finish();
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
    finished_ = true;
    changed_.notify_all();
  }

  // Starts a job counted in `running_` on a thread of its own. When the system gives no thread,
  // the job waits in the backlog (the reading goes on): the kept thread takes it when free, and
  // the watch tries again every `reader_hand_over_after` until threads start again or a running
  // action takes it.
  void start_on_thread(awp::Runtime::Job job) {
    auto shared = std::make_shared<awp::Runtime::Job>(std::move(job));
    auto spawned = pool_.spawn([this, shared] {
      run_timed(std::move(*shared));
      serve_backlog();
    });
    if (spawned) {
      spawn_failing_.store(false, std::memory_order_relaxed);
      return;
    }
    if (!spawn_failing_.exchange(true, std::memory_order_relaxed)) {
      std::fprintf(stderr, "trelvon-worker: no thread for an action (%s); it waits for one\n",
                   spawned.error().message().c_str());
    }
    std::lock_guard lock(mutex_);
    backlog_.push_back(std::move(*shared));
    --running_;
    changed_.notify_all();  // the watch tries to start threads for it
  }

  // Runs a job and remembers whether its action was quick.
  void run_timed(awp::Runtime::Job job) {
    std::string name = job.name();
    const auto began = std::chrono::steady_clock::now();
    runtime_.run(std::move(job));
    const bool quick = std::chrono::steady_clock::now() - began < quick_action;
    std::lock_guard lock(mutex_);
    auto known = quick_runs_.find(name);
    if (known == quick_runs_.end()) {
      if (quick_runs_.size() >= remembered_actions ||
          quick_run_bytes_ + name.size() > remembered_name_bytes) {
        return;
      }
      quick_run_bytes_ += name.size();
      known = quick_runs_.emplace(std::move(name), 0).first;
    }
    known->second = quick ? known->second + (known->second < quick_runs_to_inline ? 1 : 0) : 0;
  }

  // On a thread that ran an action and no longer reads: the dispatches that wait, then end.
  void serve_backlog() {
    for (;;) {
      std::optional<awp::Runtime::Job> job;
      {
        std::lock_guard lock(mutex_);
        if (backlog_.empty()) {
          --running_;
          return;
        }
        job.emplace(std::move(backlog_.front()));
        backlog_.pop_front();
      }
      run_timed(std::move(*job));
    }
  }

  // On the thread kept for the call's whole life, started before the call: the dispatches for
  // which no thread could be started, one after another, so that they run, at worst one at a
  // time, however short of threads the system is. It waits otherwise (the pool's threads run
  // the dispatches while the system gives threads).
  void serve_kept() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return finished_ || backlog_stranded(); });
      if (finished_) return;
      ++running_;
      while (!backlog_.empty()) {
        awp::Runtime::Job job = std::move(backlog_.front());
        backlog_.pop_front();
        lock.unlock();
        run_timed(std::move(job));
        lock.lock();
      }
      --running_;
    }
  }

  void watch_reader() {
    std::unique_lock lock(mutex_);
    std::uint64_t seen = reader_action_;
    int idle_ticks = 0;
    while (!finished_) {
      serve_stranded_backlog();
      if (!reader_busy_ && idle_ticks >= watch_idle_ticks && !backlog_stranded()) {
        watch_sleeping_ = true;
        changed_.wait(lock, [&] { return reader_busy_ || finished_ || backlog_stranded(); });
        watch_sleeping_ = false;
        idle_ticks = 0;
        seen = reader_action_ - 1;  // the action now running started after the last look
        continue;
      }
      changed_.wait_for(lock, reader_hand_over_after);
      if (!reader_busy_) {
        ++idle_ticks;
        seen = reader_action_;
        continue;
      }
      idle_ticks = 0;
      if (reader_action_ != seen) {
        seen = reader_action_;
        continue;
      }
      // One action kept the reading thread for a whole period: another thread reads on. (The
      // lock is held while the thread starts, so that the old reader, which finishes its action
      // under the lock, sees either the hand-over or none.)
      auto spawned = pool_.spawn([this] { read(); });
      if (!spawned) {
        std::fprintf(stderr, "trelvon-worker: no thread to read on (%s)\n",
                     spawned.error().message().c_str());
        continue;
      }
      ++reader_generation_;
      reader_busy_ = false;
    }
  }

  // Under `mutex_`: dispatches wait although fewer than `limit_` actions run (no thread could
  // be started for them). They never wait for an unrelated running action to end.
  bool backlog_stranded() const { return running_ < limit_ && !backlog_.empty(); }

  // Under `mutex_`, on the watch: a thread for each dispatch that waits while a slot is free,
  // until the system refuses one.
  void serve_stranded_backlog() {
    std::size_t wanted = std::min(backlog_.size(), limit_ - std::min(running_, limit_));
    for (; wanted > 0; --wanted) {
      auto spawned = pool_.spawn([this] { serve_backlog(); });
      if (!spawned) return;
      ++running_;
    }
  }

  // Asks the node about the calls whose limit nears while they wait here (see CallLimits), and
  // sends the worker's clock alone when the node has had no request for a while, until the call
  // ends. The answers come to the reading thread (`take`).
  void ask_limits() {
    while (const auto due = runtime_.limits().wait_due()) {
      send(limit_request_envelope(*due));
    }
  }

  // Writes the Ack of a dispatch and takes it: a plain action's job, or nothing. The node's
  // answers about limits are taken here too.
  std::optional<awp::Runtime::Job> take(const grpc::ByteBuffer& buffer) {
    const std::uint64_t arrived = awp::wall_clock_ns();
    try {
      msg::Envelope envelope;
      if (!envelope.ParseFromString(bytes_of(buffer))) {
        std::fputs("trelvon-worker: an envelope from the node does not decode; ignored\n", stderr);
      } else if (envelope.kind() == msg::MESSAGE_KIND_ACTION_DISPATCH) {
        send(ack_envelope(envelope.delivery_id()));
        return runtime_.accept(awp::Dispatch{.delivery_id = envelope.delivery_id(),
                                             .payload = std::move(*envelope.mutable_payload()),
                                             .start_ns = arrived},
                               *this);
      } else if (envelope.kind() == msg::MESSAGE_KIND_CALL_LIMITS) {
        msg::CallLimits limits;
        if (!limits.ParseFromString(envelope.payload()) ||
            limits.delivery_ids_size() != limits.begin_by_ns_size()) {
          std::fputs("trelvon-worker: call limits from the node do not decode; ignored\n", stderr);
          return std::nullopt;
        }
        for (int i = 0; i < limits.delivery_ids_size(); ++i) {
          runtime_.limits().update(limits.delivery_ids(i), limits.begin_by_ns(i));
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trelvon-worker: a dispatch could not be taken: %s\n", e.what());
    }
    return std::nullopt;
  }

  const std::uint64_t worker_id_;
  const std::size_t limit_;
  awp::Runtime& runtime_;
  grpc::ClientContext context_;
  const std::shared_ptr<grpc::Channel> channel_;
  const grpc::internal::RpcMethod method_;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream_;
  std::mutex write_mutex_;
  bool closed_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t running_ = 0;  // plain actions running (the reading thread's included)
  std::deque<awp::Runtime::Job> backlog_;
  bool reader_busy_ = false;         // the reading thread runs an action
  std::uint64_t reader_action_ = 0;  // counts the actions run on reading threads
  std::unordered_map<std::string, std::uint32_t> quick_runs_;  // by action: quick runs in a row
  std::size_t quick_run_bytes_ = 0;                            // the names in `quick_runs_`
  std::uint64_t reader_generation_ = 0;  // counts the hand-overs of the reading
  bool watch_sleeping_ = false;
  std::atomic<bool> spawn_failing_{false};  // the last thread start for an action failed
  bool finished_ = false;
  grpc::Status status_;
  task_kit::ThreadPool pool_;  // last: its threads use the members above
};

}  // namespace

std::size_t action_thread_capacity() {
  // Two maps per thread, one more for what its action maps.
  constexpr std::size_t maps_per_thread = 3;
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  std::ifstream limit_file("/proc/sys/vm/max_map_count");
  std::size_t map_limit = 0;
  if (limit_file >> map_limit) {
    std::ifstream maps_file("/proc/self/maps");
    std::size_t maps = 0;
    for (std::string line; std::getline(maps_file, line);) ++maps;
    capacity = map_limit > maps ? (map_limit - maps) / maps_per_thread : 0;
  }
  rlimit processes{};
  if (::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
    capacity = std::min<std::size_t>(capacity, processes.rlim_cur);
  }
  return std::max<std::size_t>(1, capacity);
}

tl::expected<void, AttachError> attach(const Config& config, awp::Runtime& runtime) {
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(static_cast<int>(awp::max_message_bytes));
  arguments.SetMaxSendMessageSize(static_cast<int>(awp::max_message_bytes));
  // One stream to a peer on the same host: no bandwidth-delay probing (a ping and its answer,
  // each a wake-up, for every burst of data read).
  arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto channel =
      grpc::CreateCustomChannel(config.bridge, grpc::InsecureChannelCredentials(), arguments);
  // Never destroyed: action threads may still hold it when the caller ends the process.
  auto* call = new AttachCall(channel, config, runtime);
  if (auto kept = call->keep_a_thread(); !kept) {
    return tl::unexpected(AttachError{NoThread{kept.error().message()}});
  }
  const grpc::Status status = call->run();
  if (status.ok()) return {};
  return tl::unexpected(
      AttachError{CallError{std::string(grpc_frame::status_code_name(
                                static_cast<grpc_frame::StatusCode>(status.error_code()))),
                            status.error_message()}});
}

}  // namespace trelvon::action_worker_stream
