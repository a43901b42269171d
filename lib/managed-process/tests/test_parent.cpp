// A stand-in for the node: blocks SIGTERM and SIGINT in every thread (as the node does), starts
// `sleep 1000` as a managed child, prints its own pid and the child's pid and waits until it is
// killed.
#include <trelvon/managed_process/child.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto child = trelvon::managed_process::spawn(
      {.program = "sleep", .args = {"1000"}, .env = {"PATH=/usr/bin:/bin"}});
  if (!child) {
    std::printf("error %s\n", child.error().message().c_str());
    return 1;
  }
  std::printf("%d %d\n", static_cast<int>(getpid()), child->pid());
  std::fflush(stdout);
  for (;;) pause();
}
