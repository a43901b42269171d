#include "frame.hpp"

#include <trelvon/grpc_frame/server.hpp>
#include <trelvon/log/log.hpp>

#include <grpc/compression.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace trelvon::grpc_frame {

namespace {
const log::Logger logger{"trelvon_grpc_frame"};
}

std::string ServeError::message() const {
  return fmt::format("unable to serve gRPC on {}", address);
}

std::vector<std::string> ServeError::causes() const {
  if (cause.empty()) return {};
  return {cause};
}

std::string ServeError::debug() const {
  return fmt::format("Bind {{ address: \"{}\", cause: \"{}\" }}", address, cause);
}

namespace {

// gRPC logs why it could not bind but returns no reason: bind the address once more, as gRPC
// does (SO_REUSEADDR), to learn the system's error. Empty when this bind succeeds.
std::string bind_failure(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return ::gai_strerror(rc);
  }
  std::string cause;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      cause = std::strerror(errno);
      continue;
    }
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int bound = ::bind(fd, a->ai_addr, a->ai_addrlen);
    const int error = errno;
    ::close(fd);
    if (bound != 0) {
      cause = std::strerror(error);
      break;
    }
  }
  ::freeaddrinfo(found);
  return cause;
}

}  // namespace

struct GrpcServer::Impl {
  std::unique_ptr<detail::Router> router;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  bool stopped = false;
};

GrpcServer::GrpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GrpcServer::~GrpcServer() {
  shutdown(std::chrono::milliseconds(0));
}

int GrpcServer::port() const {
  return impl_->port;
}

tl::expected<std::unique_ptr<GrpcServer>, ServeError> GrpcServer::start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  const bool serves_workflow = options.workflow_service != nullptr;
  impl->router = std::make_unique<detail::Router>(std::move(options.workflow_service),
                                                  std::move(options.worker_bridge));

  // Process-wide switch that the builder reads: the standard health service or none.
  grpc::EnableDefaultHealthCheckService(options.health_service);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.address, grpc::InsecureServerCredentials(), &impl->port);
  // A port that another process (or server) holds must be an error, not a shared port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (options.keepalive_time.count() > 0) {
    const auto ms = [](std::chrono::milliseconds d) {
      return static_cast<int>(std::min<std::int64_t>(d.count(), INT32_MAX));
    };
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, ms(options.keepalive_time));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms(options.keepalive_timeout));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // A call that waits sends no data for as long as it waits: without this gRPC stops pinging
    // after two pings with no data in between.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  if (options.min_client_ping_interval.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               static_cast<int>(std::min<std::int64_t>(
                                   options.min_client_ping_interval.count(), INT32_MAX)));
  }
  // Message limits, both directions. gRPC reads the request frames itself: a request over the
  // limit is refused by gRPC (RESOURCE_EXHAUSTED with its own text, once the whole frame has
  // arrived), as is a compressed request (gzip and deflate are switched off below; UNIMPLEMENTED
  // with gRPC's text); frame flags and partial frames never reach us (the README lists what a
  // client gets). All other statuses are the frame's own. Responses over the limit are refused
  // by the frame first (OUT_OF_RANGE), so gRPC's send limit is only a backstop.
  builder.SetMaxReceiveMessageSize(static_cast<int>(max_message_bytes));
  builder.SetMaxSendMessageSize(static_cast<int>(max_message_bytes));
  // Uncompressed only: gRPC C++ accepts gzip and deflate unless told otherwise.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.RegisterCallbackGenericService(impl->router.get());

  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    if (impl->server) impl->server->Shutdown();
    return tl::unexpected(ServeError{options.address, bind_failure(options.address)});
  }
  if (options.health_service && serves_workflow) {
    if (auto* health = impl->server->GetHealthCheckService()) {
      health->SetServingStatus(std::string(WorkflowService::service_name), true);
    }
  }
  logger.info("gRPC server listening", {{"address", options.address}, {"port", impl->port}});
  return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(impl)));
}

void GrpcServer::shutdown(std::chrono::milliseconds grace) {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
  impl_->server->Wait();
}

}  // namespace trelvon::grpc_frame
