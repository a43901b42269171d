// HTTP/2 with prior knowledge against the server, with nghttp2's client side as the peer.
#include <trelvon/http_server/server.hpp>
#include <trelvon/process_heap/process_heap.hpp>

#include <gtest/gtest.h>
#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::http_server {
namespace {

using http_router::Request;
using http_router::Response;
using http_router::Router;

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool closed = false;  // the stream ended
};

// One client connection; `get` sends a request and runs the session until its stream closes.
class H2Client {
 public:
  // `initial_window`: the stream window the client grants (0: the server may send no body).
  // `auto_window`: the window reopens as bodies arrive (else only `grant` opens it).
  explicit H2Client(std::uint16_t port, std::uint32_t initial_window = 65535,
                    bool auto_window = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(
        cb, [](nghttp2_session*, const uint8_t* data, size_t len, int, void* user) -> ssize_t {
          auto* self = static_cast<H2Client*>(user);
          return ::send(self->fd_, data, len, MSG_NOSIGNAL);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
               const uint8_t* value, size_t valuelen, uint8_t, void* user) {
          auto& a = static_cast<H2Client*>(user)->answers_[frame->hd.stream_id];
          const std::string n(reinterpret_cast<const char*>(name), namelen);
          const std::string v(reinterpret_cast<const char*>(value), valuelen);
          if (n == ":status") {
            a.status = std::stoi(v);
          } else {
            a.headers[n] = v;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb,
        [](nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
          static_cast<H2Client*>(user)->answers_[stream].body.append(
              reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t stream, uint32_t, void* user) {
          static_cast<H2Client*>(user)->answers_[stream].closed = true;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          if (frame->hd.type == NGHTTP2_GOAWAY) {
            static_cast<H2Client*>(user)->goaway_ = frame->goaway.last_stream_id;
          }
          return 0;
        });
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, auto_window ? 0 : 1);
    nghttp2_session_client_new2(&session_, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }

  Answer get(const std::string& path, const std::string& method = "GET") {
    const int32_t stream = submit(path, method);
    while (!answers_[stream].closed && pump()) {
    }
    return answers_[stream];
  }

  // Sends a request without waiting for its answer; the stream id.
  int32_t submit(const std::string& path, const std::string& method = "GET") {
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string m = ":method", p = ":path", s = ":scheme", a = ":authority", http = "http",
                      host = "localhost";
    const nghttp2_nv headers[] = {nv(m, method), nv(p, path), nv(s, http), nv(a, host)};
    const int32_t stream = nghttp2_submit_request(session_, nullptr, headers, 4, nullptr, nullptr);
    EXPECT_GT(stream, 0);
    return stream;
  }

  // Sends the head of a request whose body never comes (no END_STREAM); the stream id.
  int32_t submit_unfinished(const std::string& path) {
    const std::string m = ":method", p = ":path", s = ":scheme", a = ":authority", post = "POST",
                      http = "http", host = "localhost";
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv headers[] = {nv(m, post), nv(p, path), nv(s, http), nv(a, host)};
    nghttp2_data_provider body{};
    body.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                            nghttp2_data_source*,
                            void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    const int32_t stream = nghttp2_submit_request(session_, nullptr, headers, 4, &body, nullptr);
    EXPECT_GT(stream, 0);
    return stream;
  }

  const Answer& answer(int32_t stream) { return answers_[stream]; }
  // Sends what was submitted.
  void flush() { ASSERT_EQ(nghttp2_session_send(session_), 0); }

  // Opens the window of `stream` by `bytes` every `every`, reading what comes; true once the
  // server closed the connection (within `limit`).
  bool closed_while_trickling(int32_t stream, std::int32_t bytes, std::chrono::milliseconds every,
                              std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      if (std::chrono::steady_clock::now() >= next) {
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream, bytes);
        next += every;
      }
      if (nghttp2_session_send(session_) != 0) return true;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) == 0) continue;
      uint8_t buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return true;
      if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) return true;
    }
    return false;
  }

  // Runs the session until every stream in `streams` closed; false when the connection ended
  // first.
  bool run_until_closed(const std::vector<int32_t>& streams) {
    auto open = [&] {
      return std::any_of(streams.begin(), streams.end(),
                         [&](int32_t id) { return !answers_[id].closed; });
    };
    while (open()) {
      if (!pump()) return false;
    }
    return true;
  }

  // Reads without granting any window, sending a PING whenever `ping_every` passes without
  // data; true once the server closed the connection (within `limit`).
  bool closed_while_pinging(std::chrono::milliseconds ping_every, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (nghttp2_session_send(session_) != 0) return true;
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(ping_every.count()));
      if (ready == 0) {
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        continue;
      }
      uint8_t buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return true;
      if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) return true;
    }
    return false;
  }

  // Opens a stream whose request never ends every `every`, reading what comes, until the
  // server closed the connection (true) or `limit` passed.
  bool closed_while_opening_streams(std::chrono::milliseconds every,
                                    std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      if (std::chrono::steady_clock::now() >= next) {
        submit_unfinished("/echo");
        next += every;
      }
      if (nghttp2_session_send(session_) != 0) return true;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10) == 0) continue;
      uint8_t buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return true;
      if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) return true;
    }
    return false;
  }

  // The last stream id of the GOAWAY the server sent, if it sent one.
  std::optional<int32_t> goaway() const { return goaway_; }
  // Reads until the server closes the connection; false if it does not within 20 s.
  bool wait_closed() {
    while (pump()) {
    }
    return eof_;
  }

  // True when the server ends the session (GOAWAY or close) before the deadline.
  bool ended_by_server() {
    while (pump()) {
      if (nghttp2_session_want_read(session_) == 0) return true;
    }
    return eof_;
  }

 private:
  // Sends what is pending and reads once; false when the connection ended or nothing came.
  bool pump() {
    if (nghttp2_session_send(session_) != 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 20'000) <= 0) return false;
    uint8_t buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    return nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) >= 0;
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Answer> answers_;
  bool eof_ = false;
  std::optional<int32_t> goaway_;
};

// The CPU time the threads of this process whose name starts with `prefix` used so far, in
// seconds.
double cpu_seconds(const std::string& prefix) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double running = 0;
    schedstat >> running;
    total += running / 1e9;
  }
  return total;
}

class H2Test : public ::testing::Test {
 protected:
  void SetUp() override { start(Limits{}); }
  void start(Limits limits) {
    Router router;
    router.get("/echo", [](const Request& r) {
      Response res = Response::text(200, "q=" + r.query);
      res.headers.add("X-Host", std::string(r.headers.get("host").value_or("")));
      return res;
    });
    for (const std::string path : {"/healthz", "/health", "/metrics"}) {
      router.get(path, [](const Request&) { return Response::text(200, "ok"); });
    }
    router.get("/page", [this](const Request&) {
      ++pages_handled_;
      return Response::text(200, std::string(page_bytes, 'p'));
    });
    // Held until `release_held` (or the test's end).
    router.get("/hold", [this](const Request&) {
      std::unique_lock lock(hold_mu_);
      ++held_;
      hold_cv_.notify_all();
      hold_cv_.wait(lock, [&] { return released_; });
      return Response::text(200, "held");
    });
    router.get("/big", [this](const Request&) {
      ++big_handled_;
      return Response::text(200, std::string(100000, 'b'));
    });
    auto listener = Listener::bind("127.0.0.1", 0, false);
    ASSERT_TRUE(listener);
    const auto addr = *listener->local_addr();
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    server_ = std::make_unique<Server>(std::move(*listener),
                                       std::make_shared<const Router>(std::move(router)), limits);
    served_ = std::async(std::launch::async, [this] { return server_->serve(stop_); });
  }
  // Serves again with other limits.
  void restart(Limits limits) {
    TearDown();
    stop_ = task_kit::CancellationToken();
    start(limits);
  }
  void TearDown() override {
    release_held();
    stop_.cancel();
    if (served_.valid()) {
      EXPECT_TRUE(served_.get());
    }
  }
  // Waits until `count` requests for /hold are being handled.
  bool wait_held(int count) {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ >= count; });
  }
  void release_held() {
    std::lock_guard lock(hold_mu_);
    released_ = true;
    hold_cv_.notify_all();
  }
  task_kit::CancellationToken stop_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  int held_ = 0;
  bool released_ = false;
  static constexpr std::size_t page_bytes = 30000;
  std::atomic<int> big_handled_{0};
  std::atomic<int> pages_handled_{0};
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::future<tl::expected<void, ServeError>> served_;
};

TEST_F(H2Test, RequestsOnOneConnection) {
  H2Client client(port_);
  const Answer echo = client.get("/echo?a=1");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "q=a=1");
  EXPECT_EQ(echo.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(echo.headers.at("content-length"), "5");
  EXPECT_EQ(echo.headers.at("x-host"), "localhost");
  const Answer big = client.get("/big");
  EXPECT_EQ(big.body.size(), 100000u);
  const Answer head = client.get("/echo?abc", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(client.get("/missing").status, 404);
  EXPECT_EQ(client.get("/echo", "POST").status, 405);
}

// Every connection busy: an HTTP/2 client taken in beyond the limit is answered in HTTP/2 (a
// probe 200, anything else 503), once, and the session ends.
TEST_F(H2Test, AClientInAReservePlaceIsAnsweredInHttp2) {
  Limits limits;
  limits.max_connections = 1;
  limits.reserved_connections = 2;
  restart(limits);
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(busy, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string request = "GET /hold HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(busy, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(wait_held(1));
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {{"/healthz", 200}, {"/metrics", 200}, {"/echo", 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    H2Client client(port_);
    const Answer answer = client.get(c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.closed);
    EXPECT_TRUE(client.ended_by_server());
  }
  release_held();
  ::close(busy);
}

TEST_F(H2Test, StopEndsAnIdleSession) {
  H2Client client(port_);
  ASSERT_EQ(client.get("/echo").status, 200);
  stop_.cancel();
  EXPECT_TRUE(served_.get());
  EXPECT_TRUE(client.ended_by_server());
}

TEST_F(H2Test, ResponsesAPeerNeverReadsAreBoundedAndEndTheConnection) {
  Limits limits;
  limits.write_timeout = std::chrono::milliseconds(300);
  limits.max_pending_response_bytes = 250000;
  restart(limits);
  // No window for any body, 100 requests, and PINGs that keep the connection from being idle.
  H2Client client(port_, 0);
  for (int i = 0; i < 100; ++i) client.submit("/big");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      client.closed_while_pinging(std::chrono::milliseconds(100), std::chrono::seconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, limits.write_timeout);
  // Requests wait while 250000 bytes are pending: the third 100000-byte body passes the mark.
  EXPECT_EQ(big_handled_.load(), 3);
}

TEST_F(H2Test, AReadingPeerGetsEveryResponseBeyondThePendingBound) {
  Limits limits;
  limits.max_pending_response_bytes = 150000;
  restart(limits);
  H2Client client(port_);
  std::vector<int32_t> streams;
  for (int i = 0; i < 20; ++i) streams.push_back(client.submit("/big"));
  ASSERT_TRUE(client.run_until_closed(streams));
  for (const int32_t id : streams) {
    SCOPED_TRACE(id);
    EXPECT_EQ(client.answer(id).status, 200);
    EXPECT_EQ(client.answer(id).body.size(), 100000u);
  }
  EXPECT_EQ(big_handled_.load(), 20);
}

TEST_F(H2Test, AWindowOpenedAByteAtATimeIsNoProgress) {
  Limits limits;
  limits.write_timeout = std::chrono::milliseconds(300);
  restart(limits);
  H2Client client(port_, 0, false);
  const int32_t stream = client.submit("/big");
  for (int i = 0; i < 4; ++i) client.submit("/big");
  EXPECT_TRUE(client.closed_while_trickling(stream, 1, std::chrono::milliseconds(50),
                                            std::chrono::seconds(10)));
  EXPECT_GT(client.answer(stream).body.size(), 0u);
}

TEST_F(H2Test, UnfinishedRequestsLoseTheirStreamAfterTheHeadTimeout) {
  Limits limits;
  limits.head_timeout = std::chrono::milliseconds(200);
  limits.idle_timeout = std::chrono::seconds(600);
  restart(limits);
  H2Client client(port_);
  std::vector<int32_t> streams;
  for (int i = 0; i < 10; ++i) streams.push_back(client.submit_unfinished("/echo"));
  ASSERT_TRUE(client.run_until_closed(streams));
  // The connection itself still serves.
  EXPECT_EQ(client.get("/echo?after").body, "q=after");
}

// A client that opens a stream whose request never ends every 100 ms (each one reset at its
// head's time-out) is idle from its last answer all the same: once that passes, the connection
// ends with a GOAWAY that names no request (none was handled), and its thread never waits with
// a deadline already passed (which would turn at full speed until the heads' time-out).
TEST_F(H2Test, AConnectionPastItsIdleLimitWithARequestArrivingEndsWithoutSpinning) {
  Limits limits;
  limits.idle_timeout = std::chrono::milliseconds(300);
  limits.head_timeout = std::chrono::seconds(2);
  restart(limits);
  const double used_before = cpu_seconds("http conn");
  const auto started = std::chrono::steady_clock::now();
  H2Client client(port_);
  const bool closed =
      client.closed_while_opening_streams(std::chrono::milliseconds(100), std::chrono::seconds(3));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const double used = cpu_seconds("http conn") - used_before;
  EXPECT_TRUE(closed);
  EXPECT_GE(elapsed, limits.idle_timeout);
  EXPECT_EQ(client.goaway(), std::optional<int32_t>(0));
  // Turning at full speed until the test gives up, it takes what the machine gives it.
  EXPECT_LT(used, 0.1) << used << " s of CPU in " << std::chrono::duration<double>(elapsed).count()
                       << " s";
}

// An idle HTTP/2 connection whose place a newcomer takes is told first: a GOAWAY naming its
// last request, then the close.
TEST_F(H2Test, AnIdleConnectionGivenUpForANewcomerGetsAGoaway) {
  Limits limits;
  limits.max_connections = 1;
  restart(limits);
  H2Client idle(port_);
  ASSERT_EQ(idle.get("/echo").status, 200);
  ASSERT_EQ(idle.get("/echo").status, 200);
  // Idle for longer than the grace of a client just answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const int newcomer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(newcomer, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string request = "GET /healthz HTTP/1.1\r\nconnection: close\r\n\r\n";
  ASSERT_EQ(::send(newcomer, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_EQ(idle.goaway(), std::optional<int32_t>(3));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(newcomer, buf, sizeof(buf), 0)) > 0;) answer.append(buf, n);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  ::close(newcomer);
}

TEST_F(H2Test, AllConnectionsTogetherHoldBoundedUnsentResponses) {
  Limits limits;
  limits.max_h2_held_bytes = 250000;
  restart(limits);
  auto stalled = std::make_unique<H2Client>(port_, 0);
  for (int i = 0; i < 10; ++i) stalled->submit("/big");
  stalled->flush();
  // Unsent bodies grow to the bound (the third passes it), then the stalled peer's requests
  // wait, and a reading peer is told at once, rather than made to hold more.
  H2Client reader(port_);
  const auto full_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reader.get("/echo").status == 200 && std::chrono::steady_clock::now() < full_by) {
  }
  EXPECT_EQ(big_handled_.load(), 3);
  EXPECT_EQ(reader.get("/big").status, 503);
  EXPECT_EQ(big_handled_.load(), 3);
  // Probes stay answered at the bound, on a fresh connection as on a busy one; other requests
  // are not.
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/healthz", 200},      {"/health", 200}, {"/metrics", 200},
      {"/healthz?full", 200}, {"/echo", 503},   {"/healthzz", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    H2Client fresh(port_);
    EXPECT_EQ(fresh.get(c.path).status, c.status);
    EXPECT_EQ(reader.get(c.path).status, c.status);
  }
  // Once the stalled peer has gone, its bytes are free for others.
  stalled.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Answer big;
  while ((big = reader.get("/big")).status != 200 && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(big.body.size(), 100000u);
}

// Peers that grant no window: the answers the server holds for them are kept out of the C
// heap (in pages of their own, handed back as each answer is sent or dropped), so that the
// heaps of their connections' threads grow by the work of a request, not by what the peers
// make the server hold, and keep nothing of it when they leave (with the programs' heap
// settings, no free hands a heap's pages back).
TEST_F(H2Test, AnswersHeldForStalledPeersStayOutOfTheHeap) {
  // Under a sanitizer the heap is the sanitizer's: neither its settings nor its counts exist.
  if (!process_heap::configure()) GTEST_SKIP() << "the C library's heap is not in use";
  constexpr int connections = 8;
  constexpr int requests = 40;
  const std::size_t before = mallinfo2().arena;
  std::vector<std::unique_ptr<H2Client>> stalled;
  for (int i = 0; i < connections; ++i) {
    stalled.push_back(std::make_unique<H2Client>(port_, 0));
    for (int r = 0; r < requests; ++r) stalled.back()->submit("/page");
    stalled.back()->flush();
  }
  // Each connection holds its bound of unsent answers: 35 pages of 30000 bytes.
  const int held_pages = connections * 35;
  const auto full_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pages_handled_.load() < held_pages && std::chrono::steady_clock::now() < full_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(pages_handled_.load(), held_pages);
  const std::size_t held = connections * Limits{}.max_pending_response_bytes;
  const std::size_t heaps = mallinfo2().arena;
  EXPECT_LT(heaps, before + held / 2) << "heap bytes before " << before << ", while held " << heaps;
  stalled.clear();
  // The bytes they held are free for others.
  H2Client reader(port_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Answer page;
  while ((page = reader.get("/page")).status != 200 &&
         std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(page.body.size(), page_bytes);
}

}  // namespace
}  // namespace trelvon::http_server
