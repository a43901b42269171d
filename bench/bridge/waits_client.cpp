// Thousands of concurrent WaitForInstance calls from one process, for bench/bridge/waits.sh: the
// answers' arrival times are taken on gRPC's callback threads as each call completes, so that
// the client adds next to nothing to the answer delay it measures (a Python client reads the
// answers one by one and adds its own queue when thousands arrive together).
//
//   trelvon_bench_bridge_waits_client --target 127.0.0.1:PORT [--channels 8] [--interval 0.1]
//
// stdin: the instance ids, one a line, ended by an empty line; the client then starts one wait on
// each (spread over `--channels` connections, a deadline of 600 s each) and writes "started".
// Then one command a line:
//   collect SECONDS   waits until every call has ended or SECONDS have passed, then writes one
//                     JSON line: {"answered": {"instance id": CLOCK_MONOTONIC seconds of its
//                     answer's arrival, ...},
//                     "failed": {"grpc status code": count}, "remaining": calls not ended}
//   cancel            cancels every call not ended
//   exit              cancels every call not ended, waits for them (30 s at most) and exits
// Dropped connections are the parent killing this process.
#include <trelvon/proto/messages.pb.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace m = trelvon::messages;
using Stub = grpc::TemplatedGenericStub<m::WaitForInstanceRequest, m::WaitForInstanceResponse>;

const std::string wait_method = "/trelvon.messages.WorkflowService/WaitForInstance";

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Call {
  grpc::ClientContext context;
  m::WaitForInstanceRequest request;
  m::WaitForInstanceResponse response;
};

class Waits {
 public:
  Waits(const std::string& target, int channels) {
    for (int i = 0; i < channels; ++i) {
      grpc::ChannelArguments args;
      // One connection per channel: channels never share a subchannel.
      args.SetInt("grpc.use_local_subchannel_pool", 1);
      args.SetInt("trelvon.bench.channel", i);
      args.SetMaxReceiveMessageSize(-1);
      stubs_.push_back(std::make_unique<Stub>(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)));
    }
  }

  void start(const std::vector<std::string>& ids, double interval) {
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(600);
    {
      std::lock_guard lock(mutex_);
      remaining_ = ids.size();
    }
    calls_.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto call = std::make_unique<Call>();
      call->context.set_deadline(deadline);
      call->request.set_instance_id(ids[i]);
      call->request.set_poll_interval_secs(interval);
      Call* c = call.get();
      calls_.push_back(std::move(call));
      stubs_[i % stubs_.size()]->UnaryCall(&c->context, wait_method, grpc::StubOptions(),
                                           &c->request, &c->response,
                                           [this, i](grpc::Status status) { ended(i, status); });
    }
  }

  void cancel() {
    for (auto& call : calls_) call->context.TryCancel();
  }

  // True when every call ended within `seconds`.
  bool wait_all(double seconds) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [&] { return remaining_ == 0; });
  }

  std::string report() {
    std::lock_guard lock(mutex_);
    std::string out = "{\"answered\": {";
    for (std::size_t i = 0; i < answered_.size(); ++i) {
      out += fmt::format("{}\"{}\": {:.6f}", i == 0 ? "" : ", ",
                         calls_[answered_[i].first]->request.instance_id(), answered_[i].second);
    }
    out += "}, \"failed\": {";
    bool first = true;
    for (const auto& [code, n] : failed_) {
      out += fmt::format("{}\"{}\": {}", first ? "" : ", ", code, n);
      first = false;
    }
    out += fmt::format("}}, \"remaining\": {}}}", remaining_);
    return out;
  }

 private:
  void ended(std::size_t call, const grpc::Status& status) {
    const double now = monotonic_seconds();
    std::lock_guard lock(mutex_);
    if (status.ok()) {
      answered_.emplace_back(call, now);
    } else {
      ++failed_[static_cast<int>(status.error_code())];
    }
    if (--remaining_ == 0) done_.notify_all();
  }

  std::vector<std::unique_ptr<Stub>> stubs_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t remaining_ = 0;
  std::vector<std::pair<std::size_t, double>> answered_;  // call, arrival
  std::map<int, std::size_t> failed_;
};

int run(int argc, char** argv) {
  std::string target;
  int channels = 8;
  double interval = 0.1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--target") {
      target = argv[i + 1];
    } else if (flag == "--channels") {
      channels = std::max(1, std::stoi(argv[i + 1]));
    } else if (flag == "--interval") {
      interval = std::stod(argv[i + 1]);
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  if (target.empty()) {
    std::cerr << "usage: " << argv[0] << " --target HOST:PORT [--channels N] [--interval S]\n";
    return 2;
  }
  std::vector<std::string> ids;
  for (std::string line; std::getline(std::cin, line) && !line.empty();) ids.push_back(line);

  Waits waits(target, channels);
  waits.start(ids, interval);
  std::cout << "started" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("collect", 0) == 0) {
      waits.wait_all(line.size() > 8 ? std::stod(line.substr(8)) : 0.0);
      std::cout << waits.report() << std::endl;
    } else if (line == "cancel") {
      waits.cancel();
    } else if (line == "exit") {
      break;
    }
  }
  waits.cancel();
  if (!waits.wait_all(30)) {
    std::cerr << "calls still running 30 s after their cancel\n";
    std::_Exit(1);  // the calls hold this process's objects: end without destroying them
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "waits client: " << e.what() << "\n";
    return 1;
  }
}
