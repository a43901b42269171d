// HTTP/2 in clear text on one connection thread: nghttp2 frames the bytes, requests are handled
// one after the other between reads.
//
// A response body is held until the peer's flow-control window lets it out. So that a peer
// cannot make us hold bodies it never reads, requests wait (unhandled, holding only their head)
// while the bodies not yet sent reach `max_pending_response_bytes`, and a connection whose
// pending bodies send nothing for `write_timeout` is closed.
#include "connection.hpp"
#include "socket_io.hpp"

#include <trelvon/log/log.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include <sys/socket.h>

namespace trelvon::http_server::detail {
namespace {

const log::Logger logger{"trelvon_http_server"};

constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::uint32_t max_concurrent_streams = 100;

struct Stream {
  std::string method;
  std::string path;
  std::string authority;
  http_router::Headers headers;
  std::size_t header_bytes = 0;
  bool bad = false;
  // The response body and how much of it was sent.
  std::string body;
  std::size_t sent = 0;
};

struct Session {
  Connection* c = nullptr;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams;
  std::deque<std::int32_t> ready;  // streams whose request is complete, in arrival order
  bool write_failed = false;
  // The last time a pending body made progress (a byte of it was sent, or it became pending
  // when nothing else was).
  Clock::time_point progress_at{};

  ~Session() {
    if (session != nullptr) nghttp2_session_del(session);
  }
};

Stream* stream_of(Session& s, std::int32_t id) {
  auto it = s.streams.find(id);
  return it == s.streams.end() ? nullptr : it->second.get();
}

// Response bytes handled but not yet sent, over all streams.
std::size_t pending_bytes(const Session& s) {
  std::size_t n = 0;
  for (const auto& [id, st] : s.streams) n += st->body.size() - st->sent;
  return n;
}

ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
  auto& s = *static_cast<Session*>(user);
  if (!write_all(s.c->fd, std::string_view(reinterpret_cast<const char*>(data), length),
                 Clock::now() + s.c->limits.write_timeout)) {
    s.write_failed = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return static_cast<ssize_t>(length);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& s = *static_cast<Session*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s.streams[frame->hd.stream_id] = std::make_unique<Stream>();
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user) {
  auto& s = *static_cast<Session*>(user);
  Stream* st = stream_of(s, frame->hd.stream_id);
  if (st == nullptr) return 0;
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > s.c->limits.max_head_bytes ||
      st->headers.fields().size() >= s.c->limits.max_header_fields) {
    // Resets this stream only.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    st->method = std::move(v);
  } else if (n == ":path") {
    st->path = std::move(v);
  } else if (n == ":authority") {
    st->authority = std::move(v);
  } else if (!n.empty() && n.front() == ':') {
    // :scheme and :protocol carry nothing the routes read.
  } else {
    st->headers.add(n, std::move(v));
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& s = *static_cast<Session*>(user);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
      stream_of(s, frame->hd.stream_id) != nullptr) {
    s.ready.push_back(frame->hd.stream_id);
  }
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto& s = *static_cast<Session*>(user);
  s.streams.erase(stream_id);
  return 0;
}

ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                  std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, st->body.size() - st->sent);
  std::memcpy(buf, st->body.data() + st->sent, n);
  st->sent += n;
  if (n > 0) static_cast<Session*>(user)->progress_at = Clock::now();
  if (st->sent == st->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_nv header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) {
    return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  });
  return out;
}

// Handles one complete request and queues its response.
void respond(Session& s, std::int32_t stream_id) {
  Stream* st = stream_of(s, stream_id);
  if (st == nullptr) return;
  http_router::Response response;
  http_router::Request request;
  if (st->method.empty() || st->path.empty() || st->path.front() != '/') {
    response = http_router::Response::text(400, "malformed request");
  } else {
    if (!st->authority.empty() && !st->headers.get("host")) st->headers.add("host", st->authority);
    request = http_router::Request::make(st->method, st->path, st->headers);
    response = s.c->router->handle(request);
  }
  const bool bodiless =
      request.method == "HEAD" || response.status == 204 || response.status == 304;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  for (const auto& [name, value] : response.headers.fields()) {
    const std::string n = lower(name);
    if (n == "connection" || n == "transfer-encoding" || n == "keep-alive" || n == "upgrade" ||
        n == "content-length") {
      continue;
    }
    fields.emplace_back(n, value);
  }
  if (!(response.status == 204 || response.status == 304)) {
    fields.emplace_back("content-length", std::to_string(response.body.size()));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [n, v] : fields) nva.push_back(header(n, v));
  if (!bodiless && !response.body.empty() && pending_bytes(s) == 0) s.progress_at = Clock::now();
  st->body = bodiless ? std::string() : std::move(response.body);
  st->sent = 0;
  nghttp2_session_set_stream_user_data(s.session, stream_id, st);
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  const int rv = nghttp2_submit_response(s.session, stream_id, nva.data(), nva.size(),
                                         st->body.empty() ? nullptr : &provider);
  if (rv != 0) {
    nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  }
}

}  // namespace

void serve_h2(Connection& c, std::string received) {
  Session s;
  s.c = &c;
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  const int created = nghttp2_session_server_new(&s.session, callbacks, &s);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    s.session = nullptr;
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(c.limits.max_head_bytes)},
  };
  if (nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return;
  }

  std::string buffer = std::move(received);
  bool stopping = false;
  while (true) {
    if (!buffer.empty()) {
      const auto fed = nghttp2_session_mem_recv(
          s.session, reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
      buffer.clear();
      if (fed < 0) {
        logger.debug("http/2 connection ended",
                     {{"error", nghttp2_strerror(static_cast<int>(fed))}});
        nghttp2_session_send(s.session);
        return;
      }
    }
    if (!s.ready.empty()) {
      c.state->set_busy(c.id, true);
      while (!s.ready.empty()) {
        if (pending_bytes(s) >= c.limits.max_pending_response_bytes) {
          // Let out what the peer's windows allow; the rest of the requests wait for room.
          if (nghttp2_session_send(s.session) != 0 || s.write_failed) return;
          if (pending_bytes(s) >= c.limits.max_pending_response_bytes) break;
        }
        const auto id = s.ready.front();
        s.ready.pop_front();
        respond(s, id);
      }
    }
    if (stopping || c.state->is_stopping()) {
      stopping = true;
      nghttp2_session_terminate_session(s.session, NGHTTP2_NO_ERROR);
    }
    if (nghttp2_session_send(s.session) != 0 || s.write_failed) return;
    if (stopping) return;
    if (nghttp2_session_want_read(s.session) == 0 && nghttp2_session_want_write(s.session) == 0) {
      return;
    }
    if (!c.state->set_busy(c.id, false)) {
      stopping = true;
      continue;
    }
    auto deadline = Clock::now() + c.limits.idle_timeout;
    const bool pending = pending_bytes(s) > 0;
    if (pending) {
      const auto stalled_at = s.progress_at + c.limits.write_timeout;
      if (Clock::now() >= stalled_at) {
        logger.debug("http/2 connection closed: its pending responses made no progress",
                     {{"pending_bytes", pending_bytes(s)}, {"waiting_requests", s.ready.size()}});
        return;
      }
      deadline = std::min(deadline, stalled_at);
    }
    const auto read = read_some(c.fd, buffer, read_chunk, deadline);
    if (read == ReadOutcome::timeout && pending) continue;  // the stall check above decides
    if (read == ReadOutcome::eof && c.state->is_stopping()) {
      // The server shut our reading side to end an idle connection: say goodbye first.
      stopping = true;
      continue;
    }
    if (read != ReadOutcome::data) return;
  }
}

}  // namespace trelvon::http_server::detail
