// Clients that follow schedules generated from a fixed seed, in HTTP/1.1 and HTTP/2, with
// pauses across the idle, head and write limits: no connection's thread spends more than a
// small share of a core, and every connection ends within the bound of the rule.
#include <trelvon/http_server/server.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::http_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using http_router::Request;
using http_router::Response;
using http_router::Router;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The CPU time each thread of this process whose name starts with `prefix` used so far, in
// seconds.
std::map<std::string, double> cpu_by_thread(const std::string& prefix) {
  std::map<std::string, double> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double running = 0;
    schedstat >> running;
    out[task.path().filename().string()] = running / 1e9;
  }
  return out;
}

// One HTTP/2 frame.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

constexpr std::uint8_t data_frame = 0x0, headers_frame = 0x1, settings_frame = 0x4,
                       ping_frame = 0x6, window_update_frame = 0x8, continuation_frame = 0x9;
constexpr std::uint8_t end_stream = 0x1, end_headers = 0x4;

// A request's header block: every field a literal without indexing (short names and values).
std::string header_block(std::string_view method, std::string_view path) {
  std::string out;
  auto field = [&](std::string_view name, std::string_view value) {
    out += '\0';
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(value.size());
    out += value;
  };
  field(":method", method);
  field(":path", path);
  field(":scheme", "http");
  field(":authority", "localhost");
  return out;
}

std::string u32(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  return out;
}

struct Step {
  std::string bytes;        // sent at once (nothing for a pause)
  Clock::duration pause{};  // then waited (reading what comes, unless the client never reads)
  std::string what;
};

struct Schedule {
  bool h2 = false;
  bool reads = true;  // a client that never reads makes the server's writes stall
  std::vector<Step> steps;
  [[nodiscard]] std::string describe() const {
    std::string out = h2 ? "h2" : "http/1.1";
    if (!reads) out += " (never reads)";
    for (const auto& s : steps) out += ", " + s.what;
    return out;
  }
};

// Schedules from `seed`: what a client sends and how long it waits between, across every limit.
std::vector<Schedule> schedules(unsigned seed, int count, const Limits& limits) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const Clock::duration pauses[] = {20ms, 80ms, limits.head_timeout + 100ms,
                                    limits.idle_timeout + 100ms, limits.write_timeout + 100ms};
  const char* pause_names[] = {"20 ms", "80 ms", "past the head", "past the idle",
                               "past the write"};
  const auto budget = limits.idle_timeout + limits.head_timeout + 300ms;
  std::vector<Schedule> out;
  for (int i = 0; i < count; ++i) {
    Schedule s;
    s.h2 = pick(2) == 0;
    s.reads = pick(4) != 0;
    Clock::duration planned{};
    std::uint32_t next_stream = 1;
    std::vector<std::uint32_t> open;  // streams whose request has not ended
    if (s.h2) {
      const std::string window = pick(3) == 0 ? std::string("\x00\x04", 2) + u32(0) : "";
      s.steps.push_back(
          {std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(settings_frame, 0, 0, window),
           0ms, window.empty() ? "preface" : "preface (no window)"});
    }
    while (planned < budget) {
      Step step;
      const int kind = pick(7);
      if (kind == 0) {
        const int p = pick(5);
        step.pause = pauses[p];
        step.what = std::string("pause ") + pause_names[p];
      } else if (!s.h2) {
        static const std::string request = "GET /echo HTTP/1.1\r\nhost: x\r\n\r\n";
        static const std::string big = "GET /big HTTP/1.1\r\nhost: x\r\n\r\n";
        if (kind <= 2) {
          step.bytes = pick(2) == 0 ? request : big + big + big;
          step.what = step.bytes.size() > request.size() ? "pipelined" : "request";
        } else {
          // A head in pieces, each followed by a short pause.
          const std::size_t cut = 1 + static_cast<std::size_t>(pick(int(request.size()) - 2));
          s.steps.push_back({request.substr(0, cut), 30ms, "head piece"});
          step.bytes = request.substr(cut);
          step.what = "head end";
        }
        step.pause = 10ms;
      } else {
        const std::string block =
            header_block(pick(2) == 0 ? "GET" : "POST", pick(3) == 0 ? "/big" : "/echo");
        switch (kind) {
          case 1:
            step.bytes = frame(ping_frame, 0, 0, std::string(8, 'p'));
            step.what = "PING";
            break;
          case 2:
            step.bytes = frame(window_update_frame, 0, 0, u32(1000));
            step.what = "WINDOW_UPDATE";
            break;
          case 3:
            step.bytes = frame(headers_frame, end_stream | end_headers, next_stream, block);
            next_stream += 2;
            step.what = "HEADERS";
            break;
          case 4:
            step.bytes = frame(headers_frame, end_headers, next_stream, block);
            open.push_back(next_stream);
            next_stream += 2;
            step.what = "HEADERS without END_STREAM";
            break;
          case 5: {
            // The block split over a CONTINUATION, a pause between.
            const std::size_t cut = block.size() / 2;
            s.steps.push_back({frame(headers_frame, end_stream, next_stream, block.substr(0, cut)),
                               40ms, "HEADERS without END_HEADERS"});
            step.bytes = frame(continuation_frame, end_headers, next_stream, block.substr(cut));
            next_stream += 2;
            step.what = "CONTINUATION";
            break;
          }
          default:
            if (open.empty()) {
              step.bytes = frame(ping_frame, 0, 0, std::string(8, 'q'));
              step.what = "PING";
              break;
            }
            // A DATA trickle: a byte at a time, the last one ending the stream now and then.
            const bool ends = pick(3) == 0;
            step.bytes = frame(data_frame, ends ? end_stream : 0, open.back(), "d");
            if (ends) open.pop_back();
            step.what = ends ? "DATA ending" : "DATA byte";
            break;
        }
        step.pause = 10ms;
      }
      planned += step.pause + 40ms;
      s.steps.push_back(std::move(step));
    }
    out.push_back(std::move(s));
  }
  return out;
}

struct Outcome {
  bool closed = false;                // the server ended the connection
  Clock::duration after_last_step{};  // how long after the schedule's last step it did
  std::size_t received = 0;
};

// Connects and follows the schedule, then waits (reading) until the server closes.
Outcome follow(std::uint16_t port, const Schedule& s, Clock::duration patience) {
  Outcome out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return out;
  }
  // Until `until`: reads what comes (`reads`), or only watches for the end; true once the
  // server closed.
  auto wait_until = [&](Clock::time_point until, bool reads) {
    char buf[16384];
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd, static_cast<short>(reads ? POLLIN : POLLRDHUP), 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
      if (!reads) return true;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) return n == 0 || errno != EAGAIN;
      out.received += static_cast<std::size_t>(n);
    }
  };
  auto last = Clock::now();
  for (const auto& step : s.steps) {
    if (!step.bytes.empty()) {
      if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN) {
        break;  // closed by the server
      }
      last = Clock::now();
    }
    if (wait_until(Clock::now() + step.pause, s.reads)) {
      out.closed = true;
      break;
    }
  }
  // A client that never read sees the end only behind the answers left in the sockets (the
  // server's end waits behind them while the client's window is shut): it reads them now.
  if (!out.closed) out.closed = wait_until(Clock::now() + patience, true);
  out.after_last_step = Clock::now() - last;
  ::close(fd);
  return out;
}

TEST(ScheduleTest, NoConnectionSpinsAndEveryOneEndsWithinItsBound) {
  Limits limits;
  limits.head_timeout = 2s;
  limits.idle_timeout = 400ms;
  limits.write_timeout = 300ms;
  limits.linger_timeout = 300ms;
  Router router;
  router.get("/echo", [](const Request&) { return Response::text(200, "echo"); });
  router.get("/big", [](const Request&) { return Response::text(200, std::string(300000, 'b')); });
  auto listener = Listener::bind("127.0.0.1", 0, false);
  ASSERT_TRUE(listener);
  const auto addr = *listener->local_addr();
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  Server server(std::move(*listener), std::make_shared<const Router>(std::move(router)), limits);
  task_kit::CancellationToken stop;
  auto served = std::async(std::launch::async, [&] { return server.serve(stop); });

  // A connection ends at the latest once its last request could have been decided: its head's
  // time, its idle time after the answer, a write that stalls, and the linger after an answer.
  const auto bound =
      limits.head_timeout + limits.idle_timeout + limits.write_timeout + limits.linger_timeout + 1s;
  const auto plan = schedules(20261217, 40, limits);
  // The CPU each connection thread used, as last seen (a thread the pool ends leaves /proc).
  const auto before = cpu_by_thread("http conn");
  auto seen = before;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(100ms);
      for (const auto& [tid, used] : cpu_by_thread("http conn")) seen[tid] = used;
    }
  });
  std::vector<std::future<Outcome>> outcomes;
  for (const auto& s : plan) {
    outcomes.push_back(
        std::async(std::launch::async, [&, port] { return follow(port, s, bound + 5s); }));
  }
  std::size_t received = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(plan[i].describe());
    const Outcome o = outcomes[i].get();
    received += o.received;
    EXPECT_TRUE(o.closed);
    EXPECT_LE(o.after_last_step, bound)
        << std::chrono::duration<double>(o.after_last_step).count() << " s";
  }
  // What each connection thread used: a thread that turns on a deadline already passed holds
  // a core (as much of one as the machine gives it) until a stream's head time-out.
  done = true;
  sampler.join();
  for (const auto& [tid, used] : cpu_by_thread("http conn")) seen[tid] = used;
  double worst = 0;
  for (const auto& [tid, used] : seen) {
    const auto it = before.find(tid);
    const double spent = used - (it == before.end() ? 0 : it->second);
    worst = std::max(worst, spent);
  }
  EXPECT_GT(received, 0u);
  // Under a sanitizer every step costs many times what it costs here, and the threads that
  // answer take what a spin would: only the bounds of the schedules are checked there.
  if (!sanitized) {
    EXPECT_LT(worst, 0.1) << "a connection thread used " << worst << " s of CPU";
  }
  stop.cancel();
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace trelvon::http_server
