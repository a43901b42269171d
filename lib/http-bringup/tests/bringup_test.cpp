/*
 * Runs the start function against real loopback sockets, with a spawner that gives each task its
 * own thread and records names and outcome. One test follows a server from start through a raw
 * socket request to shutdown; the other provokes a bind conflict on a port that a first server
 * already holds. Both cancel the token before the threads are joined, because a join waits for the
 * server to end.
 */
#include <trelvon/http_bringup/bringup.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace trelvon::http_bringup {
namespace {

// Runs each task on a thread and keeps its outcome's text ("ok" or the error's message).
class RecordingSpawner final : public managed_spawner::Spawn {
 public:
  // Destroying a joinable std::thread terminates the program, so what is left is joined here; the
  // token must be cancelled by then.
  ~RecordingSpawner() override { join(); }
  tl::expected<void, task_kit::SpawnError> spawn_body(std::string_view name,
                                                      managed_spawner::TaskBody body) override {
    names.emplace_back(name);
    // The thread writes `outcome` without a lock, so read it only after join().
    threads_.emplace_back([this, body = std::move(body)]() mutable {
      auto r = body();
      outcome = r ? "ok" : r.error().message();
    });
    return {};
  }
  // Clearing the list makes a second call, such as the destructor's after an explicit join, do
  // nothing.
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::vector<std::string> names;
  std::string outcome;

 private:
  std::vector<std::thread> threads_;
};

env::SocketAddr loopback(std::uint16_t port) {
  return env::SocketAddr{env::SocketAddr::Family::v4, "127.0.0.1", port};
}

std::uint16_t port_of(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// One HTTP/1.1 exchange with "Connection: close"; the whole answer.
std::string get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // The loop ends when the server closes the connection, which the "Connection: close" header asks
  // for.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(HttpBringupTest, ServesUntilShutdownAndEndsWithSuccess) {
  RecordingSpawner spawner;
  task_kit::CancellationToken shutdown;
  http_router::Router router;
  router.get("/x",
             [](const http_router::Request&) { return http_router::Response::text(200, "x"); });
  auto addr = start(spawner, "main http server", loopback(0), std::move(router), shutdown.child());
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_TRUE(addr->starts_with("127.0.0.1:"));
  // Port 0 was requested, so a nonzero port shows that the bound address came back, not the
  // configured one.
  EXPECT_NE(port_of(*addr), 0);
  EXPECT_EQ(spawner.names, (std::vector<std::string>{"main http server"}));
  // Including the blank line that ends the headers proves the body is exactly "x".
  EXPECT_TRUE(get(port_of(*addr), "/x").ends_with("\r\n\r\nx"));
  shutdown.cancel();
  spawner.join();
  EXPECT_EQ(spawner.outcome, "ok");
}

TEST(HttpBringupTest, BindFailureNamesTheTaskAndTheAddress) {
  RecordingSpawner spawner;
  task_kit::CancellationToken shutdown;
  auto first = start(spawner, "metrics http server", loopback(0), {}, shutdown.child());
  ASSERT_TRUE(first);
  const auto port = port_of(*first);
  auto second = start(spawner, "main http server", loopback(port), {}, shutdown.child());
  ASSERT_FALSE(second);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(second.error().message(), "main http server: bind http listener on " + where +
                                          ": Address already in use (os error 98)");
  // The causes leave out the task name, which appears only in the message.
  EXPECT_EQ(second.error().causes(),
            (std::vector<std::string>{
                "bind http listener on " + where + ": Address already in use (os error 98)",
                "Address already in use (os error 98)"}));
  EXPECT_EQ(second.error().error.kind, StartError::Kind::Bind);
  EXPECT_EQ(spawner.names.size(), 1u);  // nothing spawned for the failed start
  // Lets the first server end, as the spawner's destructor joins its thread.
  shutdown.cancel();
}

}  // namespace
}  // namespace trelvon::http_bringup
