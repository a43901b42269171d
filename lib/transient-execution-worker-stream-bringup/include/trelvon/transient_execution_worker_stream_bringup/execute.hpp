// In-memory execution of one workflow over the ExecuteWorkflow stream: no database, no node.
//
//   auto runs = std::make_shared<Runs>(Settings{.max_runs = 256});
//   stream->read([stream, runs](auto first) {           // the call's first inbound item
//     pool.submit([=] { begin(std::move(first), stream, runs); });
//   });
//
// `begin` answers the first item: a failed read ends the call with INTERNAL "stream error: {}",
// an empty input with INVALID_ARGUMENT "stream closed before registration", a first message
// without a registration with INVALID_ARGUMENT "first message must be a WorkflowRegistration";
// past the limit of concurrent runs with RESOURCE_EXHAUSTED (see `Runs`); a registration whose
// IR or arguments do not decode, or whose program does not compile, with INVALID_ARGUMENT
// "setup runtime: {}" (a compile error as "setup runtime: compile: line {}: {}" where the syntax
// tree gives the line), one that does not set up otherwise with INTERNAL "setup runtime: {}".
// In those cases no thread is started.
// Otherwise `execute` starts the run: the VM driver on a thread of its own, and one stream
// thread that writes each response (an `ActionDispatch` whose metadata is the 16-byte
// correlation: effect number, then promise id, big-endian) and finally the `outcome` response
// (then status OK), or one INTERNAL status: "action argument conversion: {}", "convert
// workflow outcome: {}", "vm driver exited without delivering the workflow outcome" or
// "execution task failed: {}". Inbound `ActionResult`s settle the promises their metadata names
// (32 results buffered at most; the client is read no further meanwhile); later registrations
// are ignored; only the first message's `skip_sleep` counts.
//
// Ending: when the client cancels or the connection is lost, the run's token is cancelled and
// the driver stops at its next check (the VM's instruction budget bounds the time between
// checks, and every wait of the driver watches the token), so both threads end promptly. When
// the client only closes its sending side, the run goes on until it next waits for an action
// result or a sleep, which then fails.
//
// Threads: `begin` blocks (it compiles) and must run off gRPC's callback threads; everything
// else runs on the two threads of the run and on gRPC's callbacks, which never block.
#pragma once

#include <trelvon/grpc_frame/call.hpp>
#include <trelvon/proto/fwd.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/vm_driver/driver.hpp>
#include <trelvon/vm_runtime/runtime.hpp>

#include <tl/expected.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace trelvon::transient_execution_worker_stream_bringup {

namespace m = trelvon::messages;
using StreamPtr = grpc_frame::BidiStreamPtr<m::WorkflowStreamRequest, m::WorkflowStreamResponse>;

// Runs one bridge drives at once unless configured otherwise. Each run holds two threads (the
// driver's 4 MiB stack and a 512 KiB stream thread, reserved address space).
inline constexpr std::size_t default_max_runs = 256;

// Why `setup_runtime` failed, one case per step.
struct SetupRuntimeError {
  enum class Kind : std::uint8_t { DecodeIr, ConvertIr, Compile, ConvertArguments, Entrypoint };
  Kind kind;
  std::string cause;  // the failing step's own text

  // "decode IR: {}", "convert IR to AST: {}", "compile: {}", "convert workflow arguments: {}",
  // "invalid entrypoint: {}"
  [[nodiscard]] std::string message() const;
  // The registration's IR or arguments do not decode, or its program does not compile: the
  // client's error.
  [[nodiscard]] bool clients_error() const {
    return kind == Kind::DecodeIr || kind == Kind::ConvertIr || kind == Kind::Compile ||
           kind == Kind::ConvertArguments;
  }
};

// Decodes and compiles the registration's program, converts its arguments for the inputs of
// the first function and builds the runtime at function 0.
[[nodiscard]] tl::expected<vm_runtime::Runtime, SetupRuntimeError> setup_runtime(
    const m::WorkflowRegistration& registration);

struct Settings {
  std::size_t max_runs = default_max_runs;
  vm_driver::Settings driver{};
  // The clock of in-memory sleeps; must outlive every run.
  const task_kit::Clock* clock = &task_kit::system_clock();
};

// The live runs and their limit; shared by every call of one service. A slot is taken before
// a run's threads start and given back when both have ended.
class Runs {
 public:
  explicit Runs(Settings settings) : settings_(settings) {}
  const Settings& settings() const { return settings_; }
  [[nodiscard]] std::size_t active() const { return active_.load(); }
  // Takes a slot; false at the limit.
  [[nodiscard]] bool try_acquire();
  void release() { active_.fetch_sub(1); }

 private:
  Settings settings_;
  std::atomic<std::size_t> active_{0};
};

// Answers the first inbound item of a call (see the banner).
void begin(grpc_frame::ReadItem<m::WorkflowStreamRequest> first, StreamPtr stream,
           std::shared_ptr<Runs> runs);

}  // namespace trelvon::transient_execution_worker_stream_bringup
