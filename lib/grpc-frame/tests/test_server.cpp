// Serves WorkflowService, WorkerBridge and the health service on a free loopback port with
// test implementations that echo what they receive, so that tests/frame_test.py can check
// routing, decoding, limits and statuses from a real client. Prints "PORT <n>" on its own
// line once serving; stops when its standard input closes.
#include <trelvon/proto/messages.pb.h>
#include <trelvon/grpc_frame/server.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace trelvon::grpc_frame;
namespace m = trelvon::messages;

// Reads, answers each message with one write, then reads the next: one read and one write
// in flight at most.
// Calls and streams held open on purpose; released after the server has shut down.
std::mutex held_mu;
std::vector<std::shared_ptr<void>> held_streams;
std::vector<UnaryCall<m::WaitForInstanceRequest, m::WaitForInstanceResponse>> held_calls;
// "watch" calls received, and how many of them gRPC has cancelled (as their cancel handlers
// counted).
std::atomic<int> received_watches{0};
std::atomic<int> cancelled_watches{0};
// "deadline after the end" batch calls: each is held on a thread of its own until gRPC has
// cancelled it and let it go, then asked whether its deadline has passed; the answers, in
// order, as "1" or "0".
using BatchCall = UnaryCall<m::RegisterWorkflowBatchRequest, m::RegisterWorkflowBatchResponse>;
std::vector<std::thread> late_askers;
std::string late_answers;

template <typename In, typename Out>
class EchoLoop : public std::enable_shared_from_this<EchoLoop<In, Out>> {
 public:
  using Reply = std::function<Out(const In&)>;
  using Last = std::function<Status(BidiStream<In, Out>&)>;  // on the end of input
  using OnError = std::function<Status(const Status&)>;

  EchoLoop(BidiStreamPtr<In, Out> stream, Reply reply, Last last, OnError on_error)
      : stream_(std::move(stream)),
        reply_(std::move(reply)),
        last_(std::move(last)),
        on_error_(std::move(on_error)) {}

  // A message for which `hold` returns true stops the loop: the stream is kept open,
  // unanswered, until the server shuts down.
  void next(std::function<bool(const In&)> hold = {}) {
    auto self = this->shared_from_this();
    stream_->read([self, hold](ReadItem<In> item) {
      if (auto* msg = std::get_if<std::unique_ptr<In>>(&item)) {
        if (hold && hold(**msg)) {
          std::lock_guard lock(held_mu);
          held_streams.push_back(self);
          return;
        }
        self->stream_->write(self->reply_(**msg), [self, hold](bool ok) {
          if (ok) self->next(hold);
        });
      } else if (auto* status = std::get_if<Status>(&item)) {
        self->stream_->finish(self->on_error_(*status));
      } else {
        self->stream_->finish(self->last_(*self->stream_));
      }
    });
  }

 private:
  BidiStreamPtr<In, Out> stream_;
  Reply reply_;
  Last last_;
  OnError on_error_;
};

class TestWorkflowService final : public WorkflowService {
 public:
  void register_workflow(
      UnaryCall<m::RegisterWorkflowRequest, m::RegisterWorkflowResponse> call) override {
    m::RegisterWorkflowResponse r;
    r.set_workflow_version_id("register_workflow");
    r.set_instance_id(call.request().registration().workflow_name() + "/" +
                      std::to_string(call.request().registration().ir().size()));
    for (const auto& [k, v] : call.metadata()) {
      if (k == "x-test") r.set_instance_id(r.instance_id() + "/" + v);
    }
    call.respond(r);
  }
  void register_workflow_batch(
      UnaryCall<m::RegisterWorkflowBatchRequest, m::RegisterWorkflowBatchResponse> call) override {
    const std::string& name = call.request().registration().workflow_name();
    if (name == "deadline after the end") return ask_deadline_after_the_end(std::move(call));
    if (name == "deadline answers") {
      m::RegisterWorkflowBatchResponse r;
      std::lock_guard lock(held_mu);
      r.set_workflow_version_id(late_answers);
      call.respond(r);
      return;
    }
    m::RegisterWorkflowBatchResponse r;
    r.set_workflow_version_id("register_workflow_batch");
    r.set_registered_count(static_cast<unsigned>(call.request().arguments_list_size()));
    call.respond(r);
  }
  // As a worker that goes on with a call after gRPC has ended it: the call's handle is still
  // held (unanswered) while gRPC has run its last reaction.
  static void ask_deadline_after_the_end(BatchCall call) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    call.on_cancel([cancelled] { cancelled->store(true); });
    std::lock_guard lock(held_mu);
    late_askers.emplace_back([call = std::move(call), cancelled]() mutable {
      while (!cancelled->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // gRPC finishes the cancelled call and lets it go meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const bool past = call.past_deadline();
      std::lock_guard answers(held_mu);
      late_answers += past ? "1" : "0";
    });
  }

  void wait_for_instance(
      UnaryCall<m::WaitForInstanceRequest, m::WaitForInstanceResponse> call) override {
    if (call.request().instance_id() == "fail") {
      call.fail({StatusCode::not_found, "instance not found: 100% sure, ünïcode"});
      return;
    }
    if (call.request().instance_id() == "drop") return;  // dropped unanswered
    if (call.request().instance_id() == "throw") throw std::runtime_error("boom");
    if (call.request().instance_id() == "watch") {
      call.on_cancel([] { cancelled_watches.fetch_add(1); });
      received_watches.fetch_add(1);
      std::lock_guard lock(held_mu);
      held_calls.push_back(std::move(call));
      return;
    }
    if (call.request().instance_id() == "cancelled watches") {
      m::WaitForInstanceResponse r;
      r.set_payload(std::to_string(received_watches.load()) + " " +
                    std::to_string(cancelled_watches.load()));
      call.respond(r);
      return;
    }
    if (call.request().instance_id() == "hold") {
      std::lock_guard lock(held_mu);
      held_calls.push_back(std::move(call));
      return;
    }
    m::WaitForInstanceResponse r;
    r.set_payload("wait_for_instance:" + call.request().instance_id());
    call.respond(r);
  }
  void execute_workflow(
      BidiStreamPtr<m::WorkflowStreamRequest, m::WorkflowStreamResponse> stream) override {
    using Loop = EchoLoop<m::WorkflowStreamRequest, m::WorkflowStreamResponse>;
    auto loop = std::make_shared<Loop>(
        std::move(stream),
        [](const m::WorkflowStreamRequest& req) {
          m::WorkflowStreamResponse r;
          r.mutable_action_dispatch()->set_action_name(
              req.has_registration() ? "registration:" + req.registration().workflow_name()
                                     : "result:" + req.action_result().metadata());
          return r;
        },
        [](BidiStream<m::WorkflowStreamRequest, m::WorkflowStreamResponse>& s) {
          m::WorkflowStreamResponse r;
          r.mutable_outcome()->set_payload("done");
          s.write(r, [](bool) {});
          return Status::ok();
        },
        [](const Status& error) {
          return Status{StatusCode::internal, "stream error: " + error.message};
        });
    loop->next([](const m::WorkflowStreamRequest& req) {
      return req.registration().workflow_name() == "hold";
    });
  }
  void register_schedule(
      UnaryCall<m::RegisterScheduleRequest, m::RegisterScheduleResponse> call) override {
    m::RegisterScheduleResponse r;
    r.mutable_next_run_at()->set_seconds(42);
    call.respond(r);
  }
  void update_schedule_status(UnaryCall<m::UpdateScheduleStatusRequest, Empty> call) override {
    if (call.request().status() == m::SCHEDULE_STATUS_UNSPECIFIED) {
      call.fail({StatusCode::invalid_argument, "schedule status is unspecified"});
      return;
    }
    call.respond(Empty{});
  }
  void delete_schedule(UnaryCall<m::DeleteScheduleRequest, Empty> call) override {
    call.fail({StatusCode::not_found, "no such schedule: " + call.request().schedule_name()});
  }
  // status_filter 7: a response one byte over the limit; 8: exactly the limit.
  void list_schedules(UnaryCall<m::ListSchedulesRequest, m::ListSchedulesResponse> call) override {
    m::ListSchedulesResponse r;
    const int filter = call.request().status_filter();
    if (filter == 7 || filter == 8) {
      // 0a <4-byte length> 62 <4-byte length> name: 10 bytes around the name.
      const std::size_t name = max_message_bytes - 10 + (filter == 7 ? 1 : 0);
      r.add_schedules()->set_schedule_name(std::string(name, 'n'));
    } else {
      r.add_schedules()->set_schedule_name("list_schedules:" + std::to_string(filter));
    }
    call.respond(r);
  }
};

class TestWorkerBridge final : public WorkerBridge {
 public:
  void attach(BidiStreamPtr<m::Envelope, m::Envelope> stream) override {
    using Loop = EchoLoop<m::Envelope, m::Envelope>;
    auto loop = std::make_shared<Loop>(
        std::move(stream),
        [](const m::Envelope& in) {
          m::Envelope out = in;
          out.set_delivery_id(in.delivery_id() + 1);
          return out;
        },
        // After the end, a read yields the end again at once (checked here, reported in the
        // final status).
        [](BidiStream<m::Envelope, m::Envelope>& s) {
          bool ended_again = false;
          s.read([&](ReadItem<m::Envelope> item) {
            ended_again = std::holds_alternative<StreamEnd>(item);
          });
          return ended_again ? Status::ok()
                             : Status{StatusCode::internal, "a read after the end did not end"};
        },
        [](const Status& error) {
          return Status{StatusCode::internal, "failed to read handshake: " + error.message};
        });
    loop->next();
  }
};

}  // namespace

int main() {
  route_grpc_core_logs();
  auto server = GrpcServer::start({.address = "127.0.0.1:0",
                                   .workflow_service = std::make_shared<TestWorkflowService>(),
                                   .worker_bridge = std::make_shared<TestWorkerBridge>(),
                                   .health_service = true});
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  std::printf("PORT %d\n", (*server)->port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->shutdown(std::chrono::milliseconds(100));
  server->reset();
  std::vector<std::thread> askers;
  {
    std::lock_guard lock(held_mu);
    askers.swap(late_askers);
  }
  for (auto& t : askers) t.join();
  std::lock_guard lock(held_mu);
  held_calls.clear();  // answering after the end is ignored
  held_streams.clear();
  return 0;
}
