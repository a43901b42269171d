#include <trelvon/http_server/server.hpp>
#include <trelvon/log/log.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::http_server {
namespace {

using namespace std::chrono_literals;
using http_router::Request;
using http_router::Response;
using http_router::Router;

// A client socket with blocking reads bounded by a generous deadline (a hung server fails the
// test instead of hanging it).
class Client {
 public:
  explicit Client(std::uint16_t port) : Client() { connect_to(port); }
  // A socket made now and connected later: connecting takes no descriptor of this process.
  Client() { fd_ = ::socket(AF_INET, SOCK_STREAM, 0); }
  void connect_to(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~Client() { ::close(fd_); }
  int fd() const { return fd_; }

  void send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Sends everything even when the server answers first; false when the connection failed.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 20'000) <= 0) return false;
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits until something (or the end) arrives; false when nothing did.
  bool readable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 20'000) > 0;
  }
  // Reads one response (head and content-length body); empty when the server closed first.
  std::string response() {
    while (true) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto cl = buffer_.find("content-length: ");
        const bool head_only = head_only_;
        if (cl != std::string::npos && cl < end && !head_only) {
          length = std::stoul(buffer_.substr(cl + 16));
        }
        if (buffer_.size() >= end + 4 + length) {
          std::string out = buffer_.substr(0, end + 4 + length);
          buffer_.erase(0, end + 4 + length);
          return out;
        }
      }
      if (!read_more()) return "";
    }
  }
  // True when the server closed the connection (reads end) before the deadline.
  bool closed_by_server() {
    while (read_more()) {
    }
    return eof_;
  }
  // The same, for a connection the server keeps answering on (PING acknowledgements): false
  // when it is still open after 20 s.
  bool closed_by_server_in_time() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && read_more()) {
    }
    return eof_;
  }
  void expect_head_responses(bool on) { head_only_ = on; }
  // Ends what this client sends (the server sees the end of stream); it can still read.
  void shut_writing() { ::shutdown(fd_, SHUT_WR); }
  // Closing then resets the connection instead of ending it.
  void reset_on_close() {
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }

 private:
  bool read_more() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool head_only_ = false;
};

bool can_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return connected;
}

// Connections to `port` that a server of this process has accepted (in /proc/net/tcp, a socket
// that is not listening has an inode once it is accepted, 0 while it waits in the backlog).
std::size_t accepted_on(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  std::size_t count = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state == "0A" || inode == "0") continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) ++count;
  }
  return count;
}

// Waits (20 s at most) until the server on `port` has accepted `count` connections.
bool wait_for_accepted(std::uint16_t port, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (accepted_on(port) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A server on a free loopback port, served on a thread of its own until `stop()`.
class Running {
 public:
  // `before_serving` runs once the port listens and before anything is accepted: what it
  // connects (and sends) waits in the backlog, to be taken up in one burst.
  Running(Router router, Limits limits,
          const std::function<void(std::uint16_t)>& before_serving = nullptr) {
    auto listener = Listener::bind("127.0.0.1", 0, false);
    EXPECT_TRUE(listener);
    const auto addr = listener->local_addr();
    port_ = static_cast<std::uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    if (before_serving) before_serving(port_);
    server_ = std::make_unique<Server>(std::move(*listener),
                                       std::make_shared<const Router>(std::move(router)), limits);
    served_ = std::async(std::launch::async, [this] { return server_->serve(token_); });
  }
  ~Running() { stop(); }
  std::uint16_t port() const { return port_; }
  // Cancels and waits for `serve` to return.
  tl::expected<void, ServeError> stop() {
    token_.cancel();
    if (served_.valid()) return served_.get();
    return {};
  }
  std::future<tl::expected<void, ServeError>>& served() { return served_; }
  const task_kit::CancellationToken& token() const { return token_; }

 private:
  task_kit::CancellationToken token_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::future<tl::expected<void, ServeError>> served_;
};

Router echo_router() {
  Router r;
  r.get("/echo", [](const Request& req) { return Response::text(200, "q=" + req.query); });
  return r;
}

TEST(ServerTest, KeepAliveHeadAndPipelinedRequests) {
  Running server(echo_router(), Limits{});
  Client client(server.port());
  client.send("GET /echo?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.response(),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: "
            "5\r\n\r\nq=a=1");
  client.send("GET /echo?b HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.response().ends_with("\r\n\r\nq=b"));
  EXPECT_TRUE(client.response().starts_with("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n"));
  client.expect_head_responses(true);
  client.send("HEAD /echo?abcd HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.response(),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: "
            "6\r\n\r\n");
  client.send("POST /echo HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.response().starts_with("HTTP/1.1 405 Method Not Allowed\r\nallow: GET, HEAD"));
}

TEST(ServerTest, RefusedRequestsCloseTheConnection) {
  struct Case {
    std::string name;
    std::string sent;
    std::string status_line;
  };
  const Case cases[] = {
      {"head too large", "GET /echo HTTP/1.1\r\nX: " + std::string(20000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"malformed", "GET /echo\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"with a body", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 405 Method Not Allowed"},
      {"connection close", "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  Running server(echo_router(), Limits{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.sent);
    EXPECT_TRUE(client.response().starts_with(c.status_line + "\r\n"));
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(ServerTest, SlowHeadIsAnsweredRequestTimeout) {
  Limits limits;
  limits.head_timeout = 100ms;
  Running server(echo_router(), limits);
  Client client(server.port());
  client.send("GET /echo HTTP/1.1\r\nHost:");
  EXPECT_TRUE(client.response().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(client.closed_by_server());
}

// The echo routes and /slow, whose handler says it began and answers "done" once `released`:
// a client asking for it holds its place until then.
Router slow_router(std::promise<void>& entered, std::shared_future<void> released) {
  Router router = echo_router();
  router.get("/slow", [&entered, released](const Request&) {
    entered.set_value();
    released.wait();
    return Response::text(200, "done");
  });
  return router;
}

TEST(ServerTest, ConnectionsBeyondTheLimitAreRefusedWhileEveryOneIsBusy) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Router router = slow_router(entered, released);
  Limits limits;
  limits.max_connections = 1;
  limits.reserved_connections = 0;
  Running server(std::move(router), limits);
  Client first(server.port());
  first.send("GET /slow HTTP/1.1\r\n\r\n");
  entered.get_future().wait();
  Client second(server.port());
  EXPECT_TRUE(second.response().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(second.closed_by_server());
  release.set_value();
  EXPECT_TRUE(first.response().ends_with("done"));
  first.send("GET /echo HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(first.response().starts_with("HTTP/1.1 200 OK"));
}

// A refusal makes the listener rest once the batch in hand is taken; a client that comes
// meanwhile, with no place free, waits in the backlog (it is not refused in turn), and takes the
// place freed during the rest at once, not when the rest ends.
TEST(ServerTest, APlaceFreedWhileTheListenerRestsGoesToTheNextClientAtOnce) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Router router = slow_router(entered, released);
  Limits limits;
  limits.max_connections = 1;
  limits.reserved_connections = 0;
  limits.accept_backoff = 60s;
  Running server(std::move(router), limits);
  std::optional<Client> holder(std::in_place, server.port());
  holder->send("GET /slow HTTP/1.1\r\n\r\n");
  entered.get_future().wait();
  Client refused(server.port());
  refused.send("GET /echo?refused HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(refused.response().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  // A client that connects at once may still be taken (and refused) by the batch that refused
  // the one before it; the first that is not waits.
  std::unique_ptr<Client> next;
  for (int tries = 0; tries < 20 && !next; ++tries) {
    auto c = std::make_unique<Client>(server.port());
    c->send("GET /echo?next HTTP/1.1\r\n\r\n");
    pollfd p{c->fd(), POLLIN, 0};
    if (::poll(&p, 1, 300) == 0) {
      next = std::move(c);
    } else {
      EXPECT_TRUE(c->response().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    }
  }
  ASSERT_TRUE(next) << "every client was refused while the listener rested";
  release.set_value();
  EXPECT_TRUE(holder->response().ends_with("done"));
  holder.reset();
  EXPECT_TRUE(next->response().ends_with("q=next")) << "not taken before the rest ended";
}

TEST(ServerTest, ProbesAreAnsweredBeyondTheLimitWhileEveryConnectionIsBusy) {
  struct Case {
    std::string path;
    int unfinished;  // reserved connections taken first by clients that sent part of a head
    std::string status_line;
  };
  const Case cases[] = {
      {"/healthz", 0, "HTTP/1.1 200 OK\r\n"},
      {"/healthz?verbose=1", 0, "HTTP/1.1 200 OK\r\n"},
      {"/echo", 0, "HTTP/1.1 503 Service Unavailable\r\n"},
      // A full reserve: the probe closes the unfinished client that came first.
      {"/healthz", 2, "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " after " + std::to_string(c.unfinished) + " unfinished");
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Router router = echo_router();
    router.get("/slow", [&, released](const Request&) {
      entered.set_value();
      released.wait();
      return Response::text(200, "done");
    });
    router.get("/healthz", [](const Request&) { return Response::text(200, "ok"); });
    Limits limits;
    limits.max_connections = 1;
    limits.reserved_connections = 2;
    limits.head_timeout = 600s;
    Running server(std::move(router), limits);
    Client first(server.port());
    first.send("GET /slow HTTP/1.1\r\n\r\n");
    entered.get_future().wait();
    std::vector<std::unique_ptr<Client>> unfinished;
    for (int i = 0; i < c.unfinished; ++i) {
      unfinished.push_back(std::make_unique<Client>(server.port()));
      unfinished.back()->send("GET /hea");
    }
    Client probe(server.port());
    // A second request on the same connection is never answered: one request each.
    probe.send("GET " + c.path + " HTTP/1.1\r\n\r\nGET /healthz HTTP/1.1\r\n\r\n");
    const auto answer = probe.response();
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(probe.closed_by_server());
    if (!unfinished.empty()) {
      EXPECT_TRUE(unfinished.front()->closed_by_server());
    }
    release.set_value();
    EXPECT_TRUE(first.response().ends_with("done"));
  }
}

// Ordinary clients that find every slot busy take reserve places too, until their requests show
// what they ask: a request that is not a probe gives its place back at once (answered 503),
// however many of them arrived together; a probe keeps its place until it is answered.
TEST(ServerTest, TheReserveIsGivenBackByEveryRequestThatIsNotAProbe) {
  struct Case {
    std::string name;
    std::vector<std::string> waiting;  // requests that took the reserve before the last probe
    bool half_closed;                  // their clients ended their side after the request
    std::string probe_status;          // the status line of the probe that came last
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n";
  const Case cases[] = {
      {"ordinary requests arrived together", {"/page", "/page"}, false, ok},
      {"ordinary requests that ended their stream", {"/page", "/page"}, true, ok},
      {"a probe and an ordinary request", {"/metrics", "/page"}, false, ok},
      // Every place holds a probe still being answered: none is given up for another.
      {"probes arrived together", {"/metrics", "/metrics"}, false, busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Router router = echo_router();
    router.get("/slow", [&, released](const Request&) {
      entered.set_value();
      released.wait();
      return Response::text(200, "done");
    });
    router.get("/page", [](const Request&) { return Response::text(200, "page"); });
    router.get("/healthz", [](const Request&) { return Response::text(200, "ok"); });
    // A probe that takes its time: its place stays taken until it is answered.
    router.get("/metrics", [released](const Request&) {
      released.wait();
      return Response::text(200, "metrics");
    });
    Limits limits;
    limits.max_connections = 1;
    limits.reserved_connections = 2;
    limits.head_timeout = 600s;
    // Everything is connected and sent before the server accepts: one burst of accepts takes
    // the slot, the reserve and the probe, with every request already in its socket.
    std::unique_ptr<Client> first;
    std::vector<std::unique_ptr<Client>> waiting;
    std::unique_ptr<Client> probe;
    Running server(std::move(router), limits, [&](std::uint16_t port) {
      first = std::make_unique<Client>(port);
      first->send("GET /slow HTTP/1.1\r\n\r\n");
      for (const auto& path : c.waiting) {
        waiting.push_back(std::make_unique<Client>(port));
        waiting.back()->send("GET " + path + " HTTP/1.1\r\n\r\n");
        if (c.half_closed) waiting.back()->shut_writing();
      }
      probe = std::make_unique<Client>(port);
      probe->send("GET /healthz HTTP/1.1\r\n\r\n");
    });
    const auto answer = probe->response();
    EXPECT_TRUE(answer.starts_with(c.probe_status)) << answer;
    entered.get_future().wait();
    release.set_value();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const auto got = waiting[i]->response();
      EXPECT_TRUE(got.starts_with(c.waiting[i] == "/metrics" ? ok : busy)) << got;
    }
    EXPECT_TRUE(first->response().ends_with("done"));
  }
}

// The probe reserve beside more ordinary clients than slots and reserve together, each asking
// a page that waits (as one waiting for the database) on a new connection and reading every
// answer: every probe, asked on a new connection, is answered. From one slot and one reserve
// place to the default reserve.
TEST(ServerTest, ProbesAreAnsweredBesideOrdinaryClientsThatHoldEverySlot) {
  struct Case {
    std::size_t slots;
    std::size_t reserve;
  };
  const Case cases[] = {{1, 1}, {4, 2}, {16, Limits{}.reserved_connections}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} slots, {} reserved", c.slots, c.reserve));
    Router router = echo_router();
    router.get("/page", [](const Request&) {
      std::this_thread::sleep_for(5ms);
      return Response::text(200, std::string(4096, 'p'));
    });
    router.get("/healthz", [](const Request&) { return Response::text(200, "ok"); });
    Limits limits;
    limits.max_connections = c.slots;
    limits.reserved_connections = c.reserve;
    Running server(std::move(router), limits);
    std::atomic<bool> stop{false};
    std::atomic<int> pages{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> ordinary;
    for (std::size_t i = 0; i < 2 * (c.slots + c.reserve) + 16; ++i) {
      ordinary.emplace_back([&] {
        while (!stop.load()) {
          Client client(server.port());
          client.send("GET /page HTTP/1.1\r\n\r\n");
          const auto answer = client.response();
          (answer.starts_with("HTTP/1.1 200 OK\r\n") ? pages : refused).fetch_add(1);
        }
      });
    }
    // Until the ordinary clients have filled the slots and spill into the reserve.
    const auto filled = std::chrono::steady_clock::now() + 20s;
    while (refused.load() < 50 && std::chrono::steady_clock::now() < filled) {
      std::this_thread::sleep_for(5ms);
    }
    int answered = 0;
    std::vector<std::string> others;
    constexpr int probes = 40;
    for (int i = 0; i < probes; ++i) {
      Client probe(server.port());
      probe.send("GET /healthz HTTP/1.1\r\n\r\n");
      const auto answer = probe.response();
      if (answer.starts_with("HTTP/1.1 200 OK\r\n")) {
        ++answered;
      } else {
        others.push_back(answer.empty() ? "nothing" : answer.substr(0, answer.find('\r')));
      }
      std::this_thread::sleep_for(10ms);
    }
    stop.store(true);
    for (auto& t : ordinary) t.join();
    EXPECT_GT(refused.load(), 50);  // the reserve was contended all along
    EXPECT_GT(pages.load(), 0);
    EXPECT_EQ(answered, probes) << "others: " << ::testing::PrintToString(others);
  }
}

// A request that arrived whole is answered even when its client ended its side of the stream
// right after it (HTTP/1.1 lets a client half-close): with its end of stream in the same read,
// or while the request is handled. A page waiting for its turn is not abandoned for it; only
// an end of stream with no whole request before it closes without an answer.
TEST(ServerTest, ARequestWhoseClientEndsItsStreamIsAnswered) {
  struct Case {
    std::string name;
    std::string sent;
    bool shut_while_handled;                // the end comes once the handler holds the request
    std::string sent_while_handled;         // then, before the end
    std::vector<std::string> status_lines;  // the answers, in order, before the server closes
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const Case cases[] = {
      {"probe", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", false, "", {ok}},
      {"deep page", "GET /deep HTTP/1.1\r\n\r\n", false, "", {ok}},
      {"deep page, end while it is handled", "GET /deep HTTP/1.1\r\n\r\n", true, "", {ok}},
      // The second request and the end arrive while the first is handled: the watcher sees
      // the end before the answer under way decides whether the connection closes.
      {"deep page, a probe and the end while it is handled",
       "GET /deep HTTP/1.1\r\n\r\n",
       true,
       "GET /healthz HTTP/1.1\r\n\r\n",
       {ok, ok}},
      {"deep page, part of a head and the end while it is handled",
       "GET /deep HTTP/1.1\r\n\r\n",
       true,
       "GET /healthz HTTP/1.1\r\n",
       {ok}},
      {"with a body",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       false,
       "",
       {"HTTP/1.1 405 Method Not Allowed"}},
      {"pipelined", "GET /healthz HTTP/1.1\r\n\r\nGET /deep HTTP/1.1\r\n\r\n", false, "", {ok, ok}},
      {"http/1.0", "GET /healthz HTTP/1.0\r\n\r\n", false, "", {ok}},
      {"part of a head", "GET /healthz HTTP/1.1\r\nHost:", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    int abandoned = 0;
    Router router = echo_router();
    router.get("/healthz", [](const Request&) { return Response::text(200, "ok"); });
    // Waits its turn as a deep page does, and gives up (503) once its client is gone.
    router.get("/deep", [&](const Request& req) {
      {
        std::lock_guard lock(mu);
        ++entered;
      }
      cv.notify_all();
      const bool gone = req.abandoned->wait(task_kit::Deadline::after(300ms));
      std::lock_guard lock(mu);
      abandoned += gone ? 1 : 0;
      return gone ? Response::empty(503) : Response::text(200, "page");
    });
    Running server(std::move(router), Limits{});
    Client client(server.port());
    client.send(c.sent);
    if (c.shut_while_handled) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered == 1; }));
    }
    if (!c.sent_while_handled.empty()) client.send(c.sent_while_handled);
    client.shut_writing();
    for (const auto& status_line : c.status_lines) {
      const auto answer = client.response();
      EXPECT_TRUE(answer.starts_with(status_line + "\r\n")) << answer;
    }
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(client.response(), "");
    std::lock_guard lock(mu);
    EXPECT_EQ(abandoned, 0);
  }
}

TEST(ServerTest, AClientThatDoesNotReadLosesItsSlotToANewcomer) {
  Router router = echo_router();
  router.get("/huge", [](const Request&) {
    return Response::text(200, std::string(std::size_t{16} << 20, 'h'));
  });
  Limits limits;
  limits.max_connections = 1;
  limits.reserved_connections = 0;
  limits.stalled_write = 200ms;
  Running server(std::move(router), limits);
  // A small receive buffer, and nothing read: the answer stops moving at once.
  const int reader = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(reader, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string request = "GET /huge HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(reader, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  pollfd p{reader, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  // Longer than `stalled_write`: the answer has sent nothing for at least that long.
  std::this_thread::sleep_for(500ms);
  Client newcomer(server.port());
  newcomer.send("GET /echo?newcomer HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(newcomer.response().ends_with("q=newcomer"));
  // The reader's connection was ended: what it reads now ends well before 16 MiB.
  std::size_t got = 0;
  char buf[65536];
  ssize_t n = 0;
  while (::poll(&p, 1, 20'000) == 1 && (n = ::recv(reader, buf, sizeof(buf), 0)) > 0) {
    got += static_cast<std::size_t>(n);
  }
  EXPECT_LE(n, 0);
  EXPECT_LT(got, std::size_t{16} << 20);
  ::close(reader);
}

TEST(ServerTest, AClientThatPipelinesAndReadsNoAnswerLosesItsSlotToANewcomer) {
  struct Case {
    std::string name;
    bool answered_first;      // a request answered at once before the one its handler holds
    bool reads_first_answer;  // and the client read that answer
    int waiting_behind;       // requests sent behind the one its handler holds
    bool sent_later;          // those sent only once the handler holds the request
    bool waits_long;  // the newcomer comes once the held requests waited past `stalled_write`
    std::string newcomer_status;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n";
  // A client that pipelines holds its slot while it reads its answers, until a request waits
  // past `stalled_write` (200 ms here, else a minute): longer than a page needs. One that has
  // had no answer yet, or left the last one unsent, holds it only while nobody else needs it.
  const Case cases[] = {
      {"pipelines and reads nothing", true, false, 2, false, false, ok},
      {"pipelines and reads its answers", true, true, 2, false, false, busy},
      {"pipelines, reads its answers and waits long", true, true, 2, false, true, ok},
      {"reads nothing, nothing behind", true, false, 0, false, false, busy},
      {"first request waits, more behind", false, false, 19, false, false, ok},
      {"first request waits long, more behind", false, false, 19, false, true, ok},
      {"first request waits, more sent behind later", false, false, 3, true, false, ok},
      {"reads its answers, more sent behind later, waits long", true, true, 3, true, true, ok},
      {"first request waits long, nothing behind", false, false, 0, false, true, busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    std::promise<void> release;
    auto released = release.get_future().share();
    Router router = echo_router();
    // `?now` answers at once; otherwise the handler waits as one waiting for the database.
    router.get("/page", [&, released](const Request& req) {
      if (req.query != "now") {
        {
          std::lock_guard lock(mu);
          ++entered;
        }
        cv.notify_all();
        released.wait();
      }
      return Response::text(200, std::string(64 * 1024, 'p'));
    });
    Limits limits;
    limits.max_connections = 2;
    limits.reserved_connections = 2;
    limits.stalled_write = c.waits_long ? 200ms : 60'000ms;
    Running server(std::move(router), limits);
    std::vector<int> clients;
    for (int i = 0; i < 2; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server.port());
      ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      clients.push_back(fd);
      std::string requests = c.answered_first ? "GET /page?now HTTP/1.1\r\n\r\n" : "";
      requests += "GET /page HTTP/1.1\r\n\r\n";
      for (int k = 0; k < c.waiting_behind && !c.sent_later; ++k) {
        requests += "GET /page HTTP/1.1\r\n\r\n";
      }
      ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(requests.size()));
      if (c.reads_first_answer) {
        std::string got;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        auto whole = [&] {
          const auto end = got.find("\r\n\r\n");
          return end != std::string::npos && got.size() >= end + 4 + 64 * 1024;
        };
        while (!whole() && ::poll(&p, 1, 20'000) == 1) {
          const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        ASSERT_TRUE(whole());
      }
    }
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered == 2; }));
    }
    if (c.sent_later) {
      std::string behind;
      for (int k = 0; k < c.waiting_behind; ++k) behind += "GET /page HTTP/1.1\r\n\r\n";
      for (const int fd : clients) {
        ASSERT_EQ(::send(fd, behind.data(), behind.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(behind.size()));
      }
    }
    if (c.waits_long) std::this_thread::sleep_for(400ms);
    Client newcomer(server.port());
    newcomer.send("GET /echo?api HTTP/1.1\r\n\r\n");
    const auto answer = newcomer.response();
    EXPECT_TRUE(answer.starts_with(c.newcomer_status)) << answer;
    release.set_value();
    for (const int fd : clients) ::close(fd);
  }
}

// A request in progress is abandoned once its connection is closed: evicted for a newcomer, or
// reset by its client; not while its client waits, nor when its client only ended what it
// sends (which a client that half-closes does too: the answer is still written).
TEST(ServerTest, ARequestWhoseConnectionClosesIsAbandoned) {
  enum class End { stays, evicted, closed, reset };
  struct Case {
    std::string name;
    End end;
    bool abandoned;
  };
  const Case cases[] = {
      {"client waits", End::stays, false},
      {"evicted for a newcomer", End::evicted, true},
      {"closed by its client", End::closed, false},
      {"reset by its client", End::reset, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    int abandoned = 0;
    int returned = 0;
    std::vector<bool> outcomes;  // abandoned, per request in order
    task_kit::CancellationToken release;
    Router router = echo_router();
    // Waits as a request waiting for the database would, until released or abandoned.
    router.get("/page", [&](const Request& req) {
      {
        std::lock_guard lock(mu);
        ++entered;
      }
      cv.notify_all();
      task_kit::CancellationToken woken;
      {
        task_kit::CancelCallback on_release(release, [&] { woken.cancel(); });
        task_kit::CancelCallback on_abandon(*req.abandoned, [&] { woken.cancel(); });
        woken.wait();
      }
      {
        std::lock_guard lock(mu);
        abandoned += req.abandoned->is_cancelled() ? 1 : 0;
        outcomes.push_back(req.abandoned->is_cancelled());
        ++returned;
      }
      cv.notify_all();
      return Response::text(200, "page");
    });
    Limits limits;
    limits.max_connections = 1;
    limits.reserved_connections = 1;
    Running server(std::move(router), limits);
    auto client = std::make_unique<Client>(server.port());
    // Pipelines a second request and reads nothing: what eviction takes first.
    client->send("GET /page HTTP/1.1\r\n\r\nGET /page HTTP/1.1\r\n\r\n");
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered == 1; }));
    }
    std::unique_ptr<Client> newcomer;
    if (c.end == End::evicted) {
      newcomer = std::make_unique<Client>(server.port());
      newcomer->send("GET /echo?api HTTP/1.1\r\n\r\n");
      EXPECT_TRUE(newcomer->response().starts_with("HTTP/1.1 200 OK\r\n"));
    } else if (c.end == End::closed) {
      client.reset();
    } else if (c.end == End::reset) {
      client->reset_on_close();
      client.reset();
    }
    if (c.abandoned) {
      // The handler returns without being released: its thread is free. (The request behind
      // may be abandoned too.)
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return returned >= 1; }));
      EXPECT_EQ(abandoned, returned);
    } else if (c.end == End::closed) {
      // Its end of stream has reached the server (which abandoned at once before).
      std::this_thread::sleep_for(300ms);
    }
    release.cancel();
    if (c.end == End::closed) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return returned == 2; }));
      // The answer then meets a closed connection: the request behind may be abandoned.
      EXPECT_FALSE(outcomes.at(0));
    }
    if (c.end == End::stays) {
      EXPECT_TRUE(client->response().ends_with("page"));
      EXPECT_TRUE(client->response().ends_with("page"));
      std::lock_guard lock(mu);
      EXPECT_EQ(abandoned, 0);
      EXPECT_EQ(returned, 2);
    }
  }
}

// Threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// This process's threads named as the server names connection threads.
std::size_t connection_threads() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "http conn" ? 1 : 0;
  }
  return n;
}

// Handlers that wait as one waiting for the database does, whatever becomes of their
// connection: a connection given up for a newcomer keeps its thread counted until its handler
// returns, and a request that finds every thread of the places and the reserve running waits for
// one, then is answered.
TEST(ServerTest, AServerRunsAtMostAsManyThreadsAsItHasPlacesAndReserve) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  Router router = echo_router();
  router.get("/page", [&, released](const Request&) {
    {
      std::lock_guard lock(mu);
      ++entered;
    }
    cv.notify_all();
    released.wait();
    return Response::text(200, "page");
  });
  router.get("/healthz", [](const Request&) { return Response::text(200, "ok"); });
  Limits limits;
  limits.max_connections = 2;
  limits.reserved_connections = 1;
  Running server(std::move(router), limits);
  const auto before = connection_threads();
  // Two clients pipelining pages (what a newcomer takes first), then a third page that takes
  // the place of one of them: three handlers wait, on every thread the server may run.
  std::vector<std::unique_ptr<Client>> waiting;
  auto wait_entered = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return entered == n; });
  };
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<Client>(server.port()));
    waiting.back()->send("GET /page HTTP/1.1\r\n\r\nGET /page HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(wait_entered(2));
  waiting.push_back(std::make_unique<Client>(server.port()));
  waiting.back()->send("GET /page HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(wait_entered(3));
  // A newcomer takes the other pipelining client's place, and a probe the reserve: both wait
  // for a thread.
  Client newcomer(server.port());
  newcomer.send("GET /echo?late HTTP/1.1\r\n\r\n");
  Client probe(server.port());
  probe.send("GET /healthz HTTP/1.1\r\n\r\n");
  pollfd p[2] = {{newcomer.fd(), POLLIN, 0}, {probe.fd(), POLLIN, 0}};
  EXPECT_EQ(::poll(p, 2, 500), 0) << "answered while every thread was running";
  EXPECT_LE(connection_threads(), before + 3);
  release.set_value();
  EXPECT_TRUE(probe.response().ends_with("ok"));
  EXPECT_TRUE(newcomer.response().ends_with("q=late"));
  EXPECT_TRUE(waiting.back()->response().ends_with("page"));
  EXPECT_LE(connection_threads(), before + 3);
}

// Waits until the server closed one of the clients (it reads the end); false when none did.
bool one_closed_by_server(const std::vector<std::unique_ptr<Client>>& clients) {
  std::vector<pollfd> fds;
  for (const auto& c : clients) fds.push_back({c->fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), 20'000) <= 0) return false;
  for (const auto& p : fds) {
    char byte = 0;
    if (p.revents != 0 && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

// Clients that sent nothing give their places up first, to one another as well: answered
// keep-alive clients keep theirs, newcomers that ask are answered, and no idle client holds a
// thread.
TEST(ServerTest, IdleConnectionsMakeRoomForNewClientsAndHoldNoThread) {
  Limits limits;
  limits.max_connections = 64;
  limits.idle_timeout = 600s;
  limits.head_timeout = 600s;
  Running server(echo_router(), limits);
  const auto threads_before = thread_count();
  std::vector<std::unique_ptr<Client>> answered;
  std::vector<std::unique_ptr<Client>> silent;
  // Answered keep-alive connections, then silent ones: four times what the server may hold.
  for (int i = 0; i < 16; ++i) {
    answered.push_back(std::make_unique<Client>(server.port()));
    answered.back()->send("GET /echo HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answered.back()->response().starts_with("HTTP/1.1 200 OK"));
  }
  for (int i = 0; i < 240; ++i) silent.push_back(std::make_unique<Client>(server.port()));
  // The silent ones are taken in once the kernel stops holding them back (a second or so),
  // and crowd one another out.
  EXPECT_TRUE(one_closed_by_server(silent));
  for (int round = 0; round < 3; ++round) {
    Client client(server.port());
    client.send("GET /echo?fresh HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.response().ends_with("q=fresh"));
  }
  EXPECT_LT(thread_count(), threads_before + 16);
  for (auto& client : answered) {
    client->send("GET /echo?again HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client->response().ends_with("q=again"));
  }
}

// A client whose request follows its connection by a moment is answered beside a newcomer that
// sends nothing, and a client answered less than a second ago keeps its place. Once a second
// has passed, the one idle the longest makes room for a newcomer that asks.
TEST(ServerTest, AClientHeardFromWithinASecondKeepsItsPlace) {
  Limits limits;
  limits.max_connections = 2;
  limits.reserved_connections = 1;
  limits.head_timeout = 600s;
  limits.idle_timeout = 600s;
  Running server(echo_router(), limits);
  // A late client: connected, its request not sent yet.
  Client late(server.port());
  Client answered(server.port());
  answered.send("GET /echo?a HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(answered.response().ends_with("q=a"));
  Client newcomer(server.port());
  // Its request follows its connection by 0.3 s.
  std::this_thread::sleep_for(300ms);
  late.send("GET /echo?late HTTP/1.1\r\n\r\n");
  const auto answer = late.response();
  EXPECT_TRUE(answer.ends_with("q=late")) << answer;
  // The grace over for both: the one heard from first makes room for the next newcomer.
  std::this_thread::sleep_for(1100ms);
  answered.send("GET /echo?b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(answered.response().ends_with("q=b"));
  Client next(server.port());
  next.send("GET /echo?next HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(next.response().ends_with("q=next"));
  EXPECT_TRUE(late.closed_by_server());
  answered.send("GET /echo?c HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(answered.response().ends_with("q=c"));
}

// The places go in the order of the rule, for newcomers whose requests came whole: one that
// has sent nothing, then a head not whole of which nothing came for a second, then a client
// idle since its answer a second ago, then a head begun before them all and still arriving (a
// byte every 300 ms); a head begun just now and a client answered just now keep theirs (the
// newcomer is refused: no reserve here).
TEST(ServerTest, PlacesGoInTheOrderOfTheRule) {
  Limits limits;
  limits.max_connections = 6;
  limits.reserved_connections = 0;
  limits.head_timeout = 600s;
  limits.idle_timeout = 600s;
  Running server(echo_router(), limits);
  Client arriving(server.port());
  std::promise<void> arrived;
  std::thread trickle([&arriving, done = arrived.get_future()] {
    const std::string head = "GET /echo?arriving HTTP/1.1\r\nX-Pad: " + std::string(200, 'a');
    for (const char byte : head) {
      ::send(arriving.fd(), &byte, 1, MSG_NOSIGNAL);
      if (done.wait_for(300ms) == std::future_status::ready) return;
    }
  });
  struct Join {
    std::promise<void>& arrived;
    std::thread& trickle;
    ~Join() {
      arrived.set_value();
      trickle.join();
    }
  } join{arrived, trickle};
  Client idle(server.port());
  idle.send("GET /echo?idle HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(idle.response().ends_with("q=idle"));
  Client stale(server.port());
  stale.send("GET /echo?stale HTTP/1.1\r\n");
  const auto heard = std::chrono::steady_clock::now();
  Client silent(server.port());
  // The silent one is taken in once the kernel gives it over (about a second); the other two
  // are then heard from a second ago or more.
  ASSERT_TRUE(wait_for_accepted(server.port(), 4));
  std::this_thread::sleep_until(heard + 1100ms);
  Client begun(server.port());
  begun.send("GET /echo?begun HTTP/1.1\r\n");
  Client answered(server.port());
  answered.send("GET /echo?answered HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(answered.response().ends_with("q=answered"));
  const auto fresh = std::chrono::steady_clock::now();
  struct Step {
    Client* victim;
    std::string name;
  };
  const Step steps[] = {
      {&silent, "silent"}, {&stale, "stalled head"}, {&idle, "idle"}, {&arriving, "arriving head"}};
  std::vector<std::unique_ptr<Client>> newcomers;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    newcomers.push_back(std::make_unique<Client>(server.port()));
    newcomers.back()->send("GET /echo?new HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(newcomers.back()->response().ends_with("q=new"));
    EXPECT_TRUE(step.victim->closed_by_server());
  }
  // Every place now holds a client heard from within the second (when the steps above took
  // less: a slow machine may have let the second pass).
  Client refused(server.port());
  refused.send("GET /echo?refused HTTP/1.1\r\n\r\n");
  const auto answer = refused.response();
  if (std::chrono::steady_clock::now() - fresh < 900ms) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    begun.send("\r\n");
    EXPECT_TRUE(begun.response().ends_with("q=begun"));
    answered.send("GET /echo?again HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answered.response().ends_with("q=again"));
  }
}

// The servers of one process share its descriptors: one holding them all with idle clients
// (and more waiting) closes one of its own for the other, whose client is then answered.
TEST(ServerTest, ServersShortOfDescriptorsShareThem) {
  Limits limits;
  limits.head_timeout = 600s;
  limits.idle_timeout = 600s;
  Running crowded(echo_router(), limits);
  Running other(echo_router(), limits);
  // Both serve (each has made what it needs) before descriptors run out.
  for (const auto port : {crowded.port(), other.port()}) {
    Client client(port);
    client.send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(client.response().starts_with("HTTP/1.1 200 OK"));
    ASSERT_TRUE(client.closed_by_server());
  }
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 24; ++i) crowd.push_back(std::make_unique<Client>());
  Client probe;
  std::size_t open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open;
  }
  // The logger is made before descriptors run out: the first warning comes once they have, and
  // UBSan's check of the types it then makes needs a descriptor to look at them.
  (void)log::enabled(log::Level::warn, "http-server");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  rlimit low = before;
  low.rlim_cur = open + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor left goes to the crowd's first clients; the others wait to be accepted.
  // Each sends a byte of a head, so that it is taken in at once.
  for (auto& client : crowd) {
    client->connect_to(crowded.port());
    client->send("G");
  }
  // Their heads begun a second ago or more: a newcomer that asks may take their places.
  std::this_thread::sleep_for(1100ms);
  probe.connect_to(other.port());
  probe.send("GET /echo?other HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(probe.response().ends_with("q=other"));
}

// HTTP/2 frames for the tests below: the preface with an empty SETTINGS frame, a PING, and a
// request on stream 1 (POST /, HPACK-indexed fields) whose stream stays open (its body never
// comes) or a GET /healthz that ends it.
const std::string h2_opening =
    std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
const std::string h2_ping = std::string("\0\0\x08\x06\0\0\0\0\0", 9) + "pingping";
const std::string h2_open_stream = std::string("\0\0\x03\x01\x04\0\0\0\x01\x83\x84\x86", 12);
const std::string h2_healthz_stream =
    std::string("\0\0\x0a\x01\x05\0\0\0\x01\x82\x86\x44\x07/healthz", 18);

// Sends a PING every 200 ms on `client` until the future is ready.
std::thread ping_until(Client& client, std::shared_future<void> done) {
  return std::thread([&client, done] {
    while (done.wait_for(200ms) != std::future_status::ready) {
      ::send(client.fd(), h2_ping.data(), h2_ping.size(), MSG_NOSIGNAL);
    }
  });
}

// An HTTP/2 connection keeps its place by its requests and answers, not by frames that ask
// nothing: with no request, or with a request whose stream never ends, one that sends a PING
// every 200 ms gives its place to a newcomer once a second has passed.
TEST(ServerTest, AnHttp2ConnectionThatOnlyPingsMakesRoom) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "a stream that never ends" : "no request");
    Limits limits;
    limits.max_connections = 1;
    limits.reserved_connections = 0;
    limits.idle_timeout = 600s;
    limits.head_timeout = 600s;
    Running server(echo_router(), limits);
    Client h2(server.port());
    h2.send(h2_opening + (stream ? h2_open_stream : ""));
    ASSERT_TRUE(h2.readable());
    std::promise<void> stop;
    auto pinger = ping_until(h2, stop.get_future().share());
    std::this_thread::sleep_for(1300ms);
    Client client(server.port());
    client.send("GET /echo?next HTTP/1.1\r\n\r\n");
    const auto answer = client.response();
    stop.set_value();
    pinger.join();
    EXPECT_TRUE(answer.ends_with("q=next")) << answer;
    EXPECT_TRUE(h2.closed_by_server_in_time());
  }
}

// An HTTP/2 connection in a reserve place serves one request or none, whatever frames follow:
// one that only PINGs ends after the head's time-out, and a full reserve gives it up at once to
// a probe.
TEST(ServerTest, AnHttp2ConnectionInTheReserveKeepsNoPlaceByPings) {
  for (const bool probe_comes : {false, true}) {
    SCOPED_TRACE(probe_comes ? "a probe comes" : "no one comes");
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Router router = echo_router();
    router.get("/slow", [&, released](const Request&) {
      entered.set_value();
      released.wait();
      return Response::text(200, "done");
    });
    router.get("/healthz", [](const Request&) { return Response::text(200, "ok"); });
    Limits limits;
    limits.max_connections = 1;
    limits.reserved_connections = 1;
    limits.head_timeout = probe_comes ? 600s : 1s;
    limits.idle_timeout = 600s;
    Running server(std::move(router), limits);
    Client first(server.port());
    first.send("GET /slow HTTP/1.1\r\n\r\n");
    entered.get_future().wait();
    Client h2(server.port());
    h2.send(h2_opening);
    ASSERT_TRUE(h2.readable());
    std::promise<void> stop;
    auto pinger = ping_until(h2, stop.get_future().share());
    if (probe_comes) {
      std::this_thread::sleep_for(300ms);
      Client probe(server.port());
      probe.send("GET /healthz HTTP/1.1\r\n\r\n");
      const auto answer = probe.response();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    }
    // Within the test client's deadline (20 s), far beyond the head's time-out.
    EXPECT_TRUE(h2.closed_by_server_in_time());
    stop.set_value();
    pinger.join();
    release.set_value();
    EXPECT_TRUE(first.response().ends_with("done"));
  }
}

// An HTTP/2 probe whose request came with its connection takes the place of an idle one.
TEST(ServerTest, AnIdleHttp2ConnectionMakesRoomToo) {
  Limits limits;
  limits.max_connections = 1;
  limits.reserved_connections = 0;
  limits.idle_timeout = 600s;
  Router router = echo_router();
  router.get("/healthz", [](const Request&) { return Response::text(200, "ok"); });
  Running server(std::move(router), limits);
  Client h2(server.port());
  // The preface and an empty SETTINGS frame; the server answers with its own SETTINGS.
  h2.send(h2_opening);
  ASSERT_TRUE(h2.readable());
  // Heard from a second ago or more: no longer kept for a newcomer.
  std::this_thread::sleep_for(1100ms);
  Client client(server.port());
  client.send("GET /echo?next HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.response().ends_with("q=next"));
  EXPECT_TRUE(h2.closed_by_server());
  // The same for an HTTP/2 newcomer once the HTTP/1.1 client's answer is a second old.
  std::this_thread::sleep_for(1100ms);
  Client probe(server.port());
  probe.send(h2_opening + h2_healthz_stream);
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(probe.readable());
}

TEST(ServerTest, SilentConnectionIsClosedByTheHeadTimeoutFromAccept) {
  Limits limits;
  limits.head_timeout = 100ms;
  limits.idle_timeout = 600s;
  Running server(echo_router(), limits);
  Client silent(server.port());
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_EQ(silent.response(), "");
}

TEST(ServerTest, OversizedHeadIsAnsweredBeforeTheConnectionCloses) {
  Limits limits;
  limits.linger_timeout = 500ms;
  Running server(echo_router(), limits);
  for (const std::size_t size : {std::size_t{64} * 1024, std::size_t{1024} * 1024}) {
    SCOPED_TRACE(size);
    Client client(server.port());
    const std::string request = "GET /echo?" + std::string(size, 'a') + " HTTP/1.1\r\n\r\n";
    // The server answers once it has read too much; a client on a slower network is still
    // sending then. The rest of what it sends must not meet a reset connection.
    const std::size_t first = 48 * 1024;
    ASSERT_TRUE(client.send_all(std::string_view(request).substr(0, first)));
    ASSERT_TRUE(client.readable());
    EXPECT_TRUE(client.send_all(std::string_view(request).substr(first)));
    EXPECT_TRUE(client.response().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(ServerTest, StopClosesIdleKeepAliveConnectionsAtOnce) {
  Limits limits;
  limits.stop_grace = 60s;  // an idle connection must not wait for it
  limits.idle_timeout = 600s;
  Running server(echo_router(), limits);
  Client idle(server.port());
  idle.send("GET /echo HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(idle.response().starts_with("HTTP/1.1 200 OK"));
  Client silent(server.port());  // connected, nothing sent
  Client partial(server.port());
  partial.send("GET /echo HTTP/1.1\r\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(partial.closed_by_server());
  // One that sent nothing may not have been taken in yet (the kernel holds it until it sends):
  // what it sends now meets a closed connection, never an answer.
  (void)silent.send_all("GET /echo HTTP/1.1\r\n\r\n");
  EXPECT_EQ(silent.response(), "");
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_FALSE(can_connect(server.port()));  // the listener is closed
}

TEST(ServerTest, StopLetsARequestInProgressFinish) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Router router;
  router.get("/slow", [&, released](const Request&) {
    entered.set_value();
    released.wait();
    return Response::text(200, "done");
  });
  Running server(std::move(router), Limits{});
  Client client(server.port());
  client.send("GET /slow HTTP/1.1\r\n\r\n");
  entered.get_future().wait();
  server.token().cancel();
  release.set_value();
  const std::string response = client.response();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(response.ends_with("done"));
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(server.stop());
}

TEST(ServerTest, StopClosesWhatOutlivesTheGrace) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Router router;
  router.get("/stuck", [&, released](const Request&) {
    entered.set_value();
    released.wait();
    return Response::text(200, "late");
  });
  Limits limits;
  limits.stop_grace = 50ms;
  Running server(std::move(router), limits);
  Client client(server.port());
  client.send("GET /stuck HTTP/1.1\r\n\r\n");
  entered.get_future().wait();
  server.token().cancel();
  // The grace passes with the handler still running: the connection is closed under it.
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(client.response(), "");
  release.set_value();
  EXPECT_TRUE(server.stop());
}

TEST(ListenerTest, PortInUseIsRefused) {
  auto first = Listener::bind("127.0.0.1", 0, false);
  ASSERT_TRUE(first);
  const auto addr = *first->local_addr();
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  const auto second = Listener::bind("127.0.0.1", port, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");
  const auto v6 = Listener::bind("::1", 0, true);
  if (v6) {
    EXPECT_TRUE(v6->local_addr()->starts_with("[::1]:"));
  }
}

}  // namespace
}  // namespace trelvon::http_server
