/*
 * Checks the HTTP/1 text functions on plain strings, with no socket or server: finding where a
 * request head ends, parsing that head into a method, target and connection flags or an error
 * status, and writing a response head. The three tests share no state. The heads given to the
 * parser stop after their last field line, without the blank line that the end search looks for.
 */
#include <trelvon/http_server/http1.hpp>

#include <gtest/gtest.h>

#include <string>

namespace trelvon::http_server {
namespace {

TEST(Http1Test, HeadEnd) {
  // The result is the offset just past the blank line: 16 bytes of request line, 9 of Host and 2
  // for the empty line make 27, so "rest" is not counted.
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: a\r\n\r\nrest"), 27u);
  EXPECT_EQ(head_end("GET / HTTP/1.1\nHost: a\n\n"), 24u);
  // One line end after the last field does not finish a head; the empty line must follow.
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: a\r\n"), std::nullopt);
  EXPECT_EQ(head_end(""), std::nullopt);
}

TEST(Http1Test, ParsesHeadsAndRefusesMalformedOnes) {
  struct Case {
    std::string head;
    int status;  // 0: accepted
    std::string method;
    std::string target;
    // Expected false wherever has_body is true, even for HTTP/1.1; a Content-Length of 0 counts as
    // no body and keeps the connection.
    bool keep_alive;
    bool has_body;
  };
  // Repeated Content-Length fields are compared by value: 5 and 005 agree, while 5 and 6 give 400.
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n", 0, "GET", "/healthz", true, false},
      {"HEAD /a?b=c HTTP/1.1\r\nHost: x\r\n", 0, "HEAD", "/a?b=c", true, false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n", 0, "GET", "/", false, false},
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n", 0, "GET", "/", false, false},
      {"GET / HTTP/1.0\r\n", 0, "GET", "/", false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n", 0, "GET", "/", true, false},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n", 0, "POST", "/", false, true},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n", 0, "POST", "/", true, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", 0, "POST", "/", false, true},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n", 400, "", "", false, false},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 005\r\n", 0, "POST", "/", false,
       true},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 00\r\n", 0, "GET", "/", true, false},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n", 400, "", "", false, false},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 7\r\n", 400, "", "", false, false},
      {"GET / HTTP/1.1\r\nContent-Length: 5, 6\r\n", 400, "", "", false, false},
      {"GET / HTTP/2.0\r\n", 505, "", "", false, false},
      {"GET / FTP/1.0\r\n", 400, "", "", false, false},
      {"GET /\r\n", 400, "", "", false, false},
      {"GET  / HTTP/1.1\r\n", 400, "", "", false, false},
      {"GET http://x/ HTTP/1.1\r\n", 400, "", "", false, false},
      {"G(T / HTTP/1.1\r\n", 400, "", "", false, false},
      {"GET / HTTP/1.1\r\nNo colon\r\n", 400, "", "", false, false},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n", 400, "", "", false, false},
      {"GET / HTTP/1.1\r\nX: a\x01z\r\n", 400, "", "", false, false},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", 431, "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // At most three fields are allowed here, so the case with A to D gets 431.
    const auto head = parse_head(c.head, 3);
    if (c.status != 0) {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().status, c.status);
      // A refused head has no parsed value to read, so its remaining columns are only fillers.
      continue;
    }
    ASSERT_TRUE(head) << head.error().reason;
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->target, c.target);
    EXPECT_EQ(head->keep_alive, c.keep_alive);
    EXPECT_EQ(head->has_body, c.has_body);
  }
}

TEST(Http1Test, ResponseHead) {
  auto r = http_router::Response::text(200, "hello");
  r.headers.add("Connection", "keep-alive");
  // A value with a line break would start a second field, so the expected text lacks x-split
  // altogether; the handler's own Connection field is missing too, as the last argument decides
  // that line.
  r.headers.add("x-split", "a\r\nset-cookie: b");
  EXPECT_EQ(response_head(r, 5, false),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: "
            "5\r\n\r\n");
  // A 304 carries no content-length, even though a length of 0 is passed.
  EXPECT_EQ(response_head(http_router::Response::empty(304), 0, true),
            "HTTP/1.1 304 Not Modified\r\nconnection: close\r\n\r\n");
}

}  // namespace
}  // namespace trelvon::http_server
