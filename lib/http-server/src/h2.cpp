// HTTP/2 in clear text on one connection thread: nghttp2 frames the bytes, requests are handled
// one after the other between reads.
//
// A response body is held until the peer's flow-control window lets it out. So that a peer
// cannot make us hold bodies it never reads, requests wait (unhandled, holding only their head)
// while the bodies not yet sent reach `max_pending_response_bytes`, and a connection whose
// pending bodies send less than `min_progress_bytes` (a window opened a byte at a time) within
// `write_timeout` is closed. What a connection holds (unsent bodies, heads of unfinished
// requests) is counted in the server's state, which bounds all connections together.
#include "connection.hpp"
#include "socket_io.hpp"

#include <trelvon/log/log.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sys/mman.h>
#include <sys/socket.h>

namespace trelvon::http_server::detail {
namespace {

const log::Logger logger{"trelvon_http_server"};

constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::uint32_t max_concurrent_streams = 100;
// Bodies from this size on are held in pages of their own.
constexpr std::size_t mapped_body_bytes = 16 * 1024;

// A response body held until the peer's windows let it out. A large one is copied into pages
// mapped for it alone, and the router's string freed at once: peers that hold many bodies then
// make no heap grow (the C library keeps what a heap grew by for reuse, and cannot hand back
// the top of a thread's heap), and what they held goes back to the system as each body is
// sent or dropped.
class HeldBody {
 public:
  HeldBody() = default;
  explicit HeldBody(std::string body) {
    if (body.size() < mapped_body_bytes) {
      small_ = std::move(body);
      return;
    }
    void* pages =
        ::mmap(nullptr, body.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      small_ = std::move(body);  // kept on the heap instead
      return;
    }
    std::memcpy(pages, body.data(), body.size());
    mapped_ = static_cast<char*>(pages);
    mapped_size_ = body.size();
  }
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;
  HeldBody& operator=(HeldBody&& other) noexcept {
    if (this != &other) {
      release();
      small_ = std::move(other.small_);
      mapped_ = std::exchange(other.mapped_, nullptr);
      mapped_size_ = std::exchange(other.mapped_size_, 0);
    }
    return *this;
  }
  ~HeldBody() { release(); }

  [[nodiscard]] std::string_view view() const {
    return mapped_ != nullptr ? std::string_view(mapped_, mapped_size_) : std::string_view(small_);
  }
  [[nodiscard]] std::size_t size() const { return view().size(); }
  [[nodiscard]] bool empty() const { return view().empty(); }

 private:
  void release() {
    if (mapped_ != nullptr) ::munmap(mapped_, mapped_size_);
    mapped_ = nullptr;
    mapped_size_ = 0;
  }
  std::string small_;
  char* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
};

struct Stream {
  Clock::time_point begun;
  Clock::time_point heard;  // the last frame of its request
  bool complete = false;    // the request ended (END_STREAM)
  std::string method;
  std::string path;
  std::string authority;
  http_router::Headers headers;
  std::size_t header_bytes = 0;
  bool bad = false;
  // The response body and how much of it was sent.
  HeldBody body;
  std::size_t sent = 0;
};

struct Session {
  Connection* c = nullptr;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams;
  std::deque<std::int32_t> ready;  // streams whose request is complete, in arrival order
  bool write_failed = false;
  // The last time pending bodies made progress (`min_progress_bytes` of them were sent, a body
  // was sent whole, or one became pending when nothing else was), and what was sent since.
  Clock::time_point progress_at{};
  std::size_t sent_since_progress = 0;
  // The heads of the requests held (those not yet answered).
  std::size_t head_bytes = 0;
  // What this connection counts in the server's state.
  std::size_t accounted = 0;
  // Taken in beyond the limit: the stream of the one request it answers.
  std::int32_t reserved_answer = 0;
  // When the last answer was handed over (or the connection began): what keeps its place once
  // it has no request in progress. Frames that ask nothing do not move it.
  Clock::time_point answered_at = Clock::now();
  // The last stream whose request was handled: a GOAWAY names it, so that the peer knows the
  // requests after it were not and may send them again.
  std::int32_t last_handled = 0;
  // Set when the connection ends without waiting on its peer: frames are written only as far
  // as the socket takes them by then.
  std::optional<Clock::time_point> send_by;

  ~Session() {
    if (session != nullptr) nghttp2_session_del(session);
    if (c != nullptr && accounted > 0) {
      c->state->h2_account(-static_cast<std::ptrdiff_t>(accounted));
    }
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

// Brings what this connection counts in the server's state up to date.
void sync_account(Session& s) {
  const std::size_t held = pending_bytes(s) + s.head_bytes;
  s.c->state->h2_account(static_cast<std::ptrdiff_t>(held) -
                         static_cast<std::ptrdiff_t>(s.accounted));
  s.accounted = held;
  s.c->held_most = std::max(s.c->held_most, held);
}

// A stream's head no longer held (answered, or the stream closed).
void drop_head(Session& s, Stream& st) {
  s.head_bytes -= st.header_bytes;
  st.header_bytes = 0;
  st.headers = http_router::Headers();
}

ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
  auto& s = *static_cast<Session*>(user);
  const auto deadline = s.send_by.value_or(Clock::now() + s.c->limits.write_timeout);
  if (!write_all(s.c->fd, std::string_view(reinterpret_cast<const char*>(data), length), deadline,
                 s.c->progress.get())) {
    s.write_failed = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return static_cast<ssize_t>(length);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& s = *static_cast<Session*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto st = std::make_unique<Stream>();
    st->begun = st->heard = Clock::now();
    s.streams[frame->hd.stream_id] = std::move(st);
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user) {
  auto& s = *static_cast<Session*>(user);
  Stream* st = stream_of(s, frame->hd.stream_id);
  if (st == nullptr) return 0;
  const std::size_t bytes = namelen + valuelen + 32;
  if (st->header_bytes + bytes > s.c->limits.max_head_bytes ||
      s.head_bytes + bytes > s.c->limits.max_pending_head_bytes ||
      st->headers.fields().size() >= s.c->limits.max_header_fields) {
    // Resets this stream only.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  st->header_bytes += bytes;
  s.head_bytes += bytes;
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
  Stream* st = stream_of(s, frame->hd.stream_id);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && st != nullptr) {
    st->heard = Clock::now();
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && st != nullptr && !st->complete) {
    st->complete = true;
    s.ready.push_back(frame->hd.stream_id);
  }
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto& s = *static_cast<Session*>(user);
  auto it = s.streams.find(stream_id);
  if (it == s.streams.end()) return 0;
  drop_head(s, *it->second);
  s.streams.erase(it);
  return 0;
}

ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                  std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, st->body.size() - st->sent);
  std::memcpy(buf, st->body.view().data() + st->sent, n);
  st->sent += n;
  auto& s = *static_cast<Session*>(user);
  s.sent_since_progress += n;
  if (s.sent_since_progress >= s.c->limits.min_progress_bytes || st->sent == st->body.size()) {
    s.progress_at = Clock::now();
    s.sent_since_progress = 0;
  }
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

// Handles one complete request and queues its response; `full`: the server holds too much for
// HTTP/2 clients already, the request is answered 503 unhandled.
void respond(Session& s, std::int32_t stream_id, bool full) {
  Stream* st = stream_of(s, stream_id);
  if (st == nullptr) return;
  http_router::Response response;
  http_router::Request request;
  if (st->method.empty() || st->path.empty() || st->path.front() != '/') {
    response = http_router::Response::text(400, "malformed request");
  } else if (full) {
    response = http_router::Response::empty(503);
  } else {
    if (!st->authority.empty() && !st->headers.get("host")) st->headers.add("host", st->authority);
    request = http_router::Request::make(st->method, st->path, st->headers);
    request.abandoned = s.c->abandoned;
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
  if (!bodiless && !response.body.empty() && pending_bytes(s) == 0) {
    s.progress_at = Clock::now();
    s.sent_since_progress = 0;
  }
  drop_head(s, *st);
  s.answered_at = Clock::now();
  s.last_handled = std::max(s.last_handled, stream_id);
  st->body = HeldBody(bodiless ? std::string() : std::move(response.body));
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

// Ends the session: a GOAWAY naming the last request handled, written only as far as the
// socket takes it now (a peer that reads nothing does not hold the thread for it).
void say_goodbye(Session& s) {
  if (nghttp2_session_terminate_session2(s.session, s.last_handled, NGHTTP2_NO_ERROR) != 0) return;
  s.send_by = Clock::now();
  nghttp2_session_send(s.session);
}

}  // namespace

Http1End serve_h2(Connection& c, std::string received) {
  Session s;
  s.c = &c;
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return Http1End::close;
  nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  const int created = nghttp2_session_server_new(&s.session, callbacks, &s);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    s.session = nullptr;
    return Http1End::close;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(c.limits.max_head_bytes)},
  };
  if (nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return Http1End::close;
  }

  std::string buffer = std::move(received);
  bool stopping = false;
  // A connection taken in beyond the limit serves one request (or none) within the head's
  // time from its start, whatever frames follow; then its place goes.
  const auto reserve_ends = Clock::now() + c.limits.head_timeout;
  while (true) {
    if (!buffer.empty()) {
      const auto fed = nghttp2_session_mem_recv(
          s.session, reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
      buffer.clear();
      if (fed < 0) {
        logger.debug("http/2 connection ended",
                     {{"error", nghttp2_strerror(static_cast<int>(fed))}});
        nghttp2_session_send(s.session);
        return Http1End::close;
      }
    }
    if (!s.ready.empty()) {
      c.state->set_busy(c.id);
      // Beyond its own bound, or what the server holds for all HTTP/2 clients, a connection
      // that holds responses lets out what the peer's windows allow, and its other requests
      // wait for room (the peer's next window update, or the stall check, ends the wait).
      auto over = [&] {
        const auto pending = pending_bytes(s);
        return pending >= c.limits.max_pending_response_bytes ||
               (pending > 0 && c.state->h2_held.load() >= c.limits.max_h2_held_bytes);
      };
      while (!s.ready.empty()) {
        if (over()) {
          if (nghttp2_session_send(s.session) != 0 || s.write_failed) return Http1End::close;
          sync_account(s);
          if (over()) break;
        }
        // A connection that holds nothing is answered at once, 503 when the server is full;
        // a probe is answered whatever the others hold (its answer is small).
        const auto id = s.ready.front();
        s.ready.pop_front();
        if (s.reserved_answer != 0) {
          // A connection taken in beyond the limit answers one request.
          nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
          continue;
        }
        const Stream* st = stream_of(s, id);
        const bool probe = st != nullptr && is_probe(c.limits, st->path);
        const bool full =
            (c.state->h2_held.load() >= c.limits.max_h2_held_bytes || c.reserved) && !probe;
        respond(s, id, full);
        sync_account(s);
        // A connection taken in beyond the limit answers one request (503 unless a probe),
        // and ends once that answer is out.
        if (c.reserved) s.reserved_answer = id;
      }
    }
    if (stopping || c.state->is_stopping()) {
      stopping = true;
      nghttp2_session_terminate_session2(s.session, s.last_handled, NGHTTP2_NO_ERROR);
    }
    if (nghttp2_session_send(s.session) != 0 || s.write_failed) return Http1End::close;
    if (stopping) return Http1End::close;
    if (s.reserved_answer != 0 && stream_of(s, s.reserved_answer) == nullptr) {
      // Its one answer went out whole (a GOAWAY before it would end the peer's session
      // first): then the GOAWAY, and what the peer still sends is read and dropped while it
      // closes, so that closing does not reset the connection under the answer.
      nghttp2_session_terminate_session(s.session, NGHTTP2_NO_ERROR);
      if (nghttp2_session_send(s.session) != 0 || s.write_failed) return Http1End::close;
      ::shutdown(c.fd, SHUT_WR);
      return Http1End::linger;
    }
    if (nghttp2_session_want_read(s.session) == 0 && nghttp2_session_want_write(s.session) == 0) {
      return Http1End::close;
    }
    // Its place is kept by its requests and answers: the oldest request not whole yet and the
    // last frame of one, else its last answer (or the last progress of its pending answers).
    std::optional<Clock::time_point> head_began;
    Clock::time_point head_heard{};
    for (const auto& [id, st] : s.streams) {
      if (st->complete) continue;
      head_began = std::min(head_began.value_or(st->begun), st->begun);
      head_heard = std::max(head_heard, st->heard);
    }
    const auto answered =
        pending_bytes(s) > 0 ? std::max(s.answered_at, s.progress_at) : s.answered_at;
    if (!c.state->h2_waits(c.id, answered, head_began, head_heard)) {
      stopping = true;
      continue;
    }
    sync_account(s);
    const auto now = Clock::now();
    // A request whose head began and did not end in time loses its stream.
    bool expired = false;
    auto deadline = Clock::time_point::max();
    for (const auto& [id, st] : s.streams) {
      if (st->complete) continue;
      const auto due = st->begun + c.limits.head_timeout;
      if (now >= due) {
        nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        st->complete = true;  // reset: never handled
        expired = true;
      } else {
        deadline = std::min(deadline, due);
      }
    }
    if (expired) continue;
    if (pending_bytes(s) > 0) {
      const auto stalled_at = s.progress_at + c.limits.write_timeout;
      if (now >= stalled_at) {
        logger.debug("http/2 connection closed: its pending responses made no progress",
                     {{"pending_bytes", pending_bytes(s)}, {"waiting_requests", s.ready.size()}});
        return Http1End::close;
      }
      deadline = std::min(deadline, stalled_at);
    }
    // Idle from its last answer, whatever frames came since (a connection taken in beyond the
    // limit is not kept for a later request: from its start); a request still arriving then
    // is not handled (the GOAWAY tells its peer so) and the connection ends.
    const auto idle_ends = c.reserved ? reserve_ends : answered + c.limits.idle_timeout;
    if (now >= idle_ends) {
      say_goodbye(s);
      return Http1End::close;
    }
    deadline = std::min(deadline, idle_ends);
    // Every deadline lies ahead: when one passes, the checks above act on it.
    const auto read = read_some(c.fd, buffer, read_chunk, deadline);
    if (read == ReadOutcome::timeout) continue;
    if (read == ReadOutcome::eof && c.state->is_stopping()) {
      // The server shut our reading side to end an idle connection: say goodbye first.
      stopping = true;
      continue;
    }
    // Its place was given to a newcomer (its reading side shut, its requests abandoned).
    if ((read == ReadOutcome::eof && c.state->given_up(c.id)) ||
        (read == ReadOutcome::data && c.abandoned && c.abandoned->is_cancelled())) {
      say_goodbye(s);
      return Http1End::close;
    }
    if (read != ReadOutcome::data) return Http1End::close;
  }
}

}  // namespace trelvon::http_server::detail
