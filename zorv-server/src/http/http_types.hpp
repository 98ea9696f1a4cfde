#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::http {

// Framework-neutral HTTP exchange, so that the MCP service, the authentication layer and the
// HTTPS server (HTTP/1.1 or HTTP/2) meet without sharing the network library's types.

struct Header {
  std::string name;
  std::string value;
};

// Held by a handler while it does a request's work on the network thread that read it.
class ThreadLease {
 public:
  virtual ~ThreadLease() = default;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, e.g. "/mcp"
  std::vector<Header> headers;
  std::string body;
  std::string remote_addr;  // peer address text, for logs
  // Set by a transport that may lend the thread that read the request to a handler whose work
  // never waits on the client, so that it runs there and not on another thread: called while
  // the handler is still being called, it gives a lease when that thread has nothing else to
  // serve, and null when the work must go elsewhere. Work that outlasts a few milliseconds
  // holds nothing up: the transport serves its other connections on another thread meanwhile.
  std::function<std::unique_ptr<ThreadLease>()> lend_thread;

  // First value of a header, matched case-insensitively.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // Every value of a header, in arrival order.
  [[nodiscard]] std::vector<std::string_view> header_values(std::string_view name) const;
  // The path without the query.
  [[nodiscard]] std::string_view path() const;
};

// The body of a streamed response (server-sent events). Safe to call from any thread.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Queues a chunk; false once the client has gone away or the stream was closed, so a
  // producer stops its work.
  virtual bool write(std::string_view chunk) = 0;
  // Ends the response.
  virtual void close() = 0;
  [[nodiscard]] virtual bool is_closed() const = 0;
  // Called once when the client goes away or the stream closes.
  virtual void on_close(std::function<void()> callback) = 0;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Set for a streamed response: the status and headers are sent, then `stream` is called
  // with the body stream; `body` is ignored.
  std::function<void(std::shared_ptr<BodyStream>)> stream;

  void set_header(std::string name, std::string value);
};

using Responder = std::function<void(Response)>;
// A handler must call `respond` exactly once, from any thread, possibly later (it never
// blocks the network threads: long work goes to the blocking pool first).
using Handler = std::function<void(Request, Responder respond)>;

}  // namespace zorv::http
