// An HTTP/1.1 server for the open internet. One thread multiplexes every connection, so idle
// keep-alive connections and clients that trickle their request in cost a little memory each
// and never a thread; every phase of a connection has a deadline; request line, head and body
// are capped. Handlers run on the I/O thread and must not block: blocking work goes to the
// server's bounded pool of worker threads through Offload.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace zarn::net {

// A client as fair shares count clients: an IPv4 address (also one that arrives v4-mapped over
// IPv6), or the first 64 bits of an IPv6 address, since one subscriber usually holds a whole /64.
struct ClientAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first 4
  bool v6 = false;
  // A loopback client while ServerOptions::exemptLoopback holds: no fair share applies to it.
  bool exempt = false;

  bool operator==(const ClientAddress& o) const { return bytes == o.bytes && v6 == o.v6; }
};
struct ClientAddressHash {
  std::size_t operator()(const ClientAddress& a) const noexcept;
};

struct ServerRequest {
  std::string method;  // as sent ("GET")
  std::string target;  // the request target as sent: path and query ("/paid?x=1")
  Headers headers;     // in arrival order
  std::string body;
  std::string peer;  // remote address and port
  ClientAddress client;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The target up to "?" or "#".
  std::string_view path() const;
};

struct ServerResponse {
  int status = 200;
  // Sent as given, except Content-Length, Transfer-Encoding and Connection, which the server
  // sets itself.
  Headers headers;
  std::string body;
};

namespace detail {
struct ReplyState;
}

// Completes one request. Callable from any thread; only the first call counts. A request whose
// Reply is dropped unanswered gets a 500.
class Reply {
 public:
  explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  void operator()(ServerResponse response) const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

using ServerHandler = std::function<void(ServerRequest&& request, Reply reply)>;

struct ServerOptions {
  // A connection holds at most about maxHeaderBytes + 4 KiB of input and one body, so memory
  // stays below maxConnections x (maxHeaderBytes + maxBodyBytes + 4 KiB) however clients
  // behave (about 150 MiB with these values); an idle connection holds well under 1 KiB.
  std::size_t maxRequestLine = 8 * 1024;   // longer: 414
  std::size_t maxHeaderBytes = 16 * 1024;  // the whole head; larger: 431
  std::size_t maxBodyBytes = 16 * 1024;    // larger: 413
  // Further connections are closed as soon as they are accepted.
  std::size_t maxConnections = 4096;
  // A keep-alive connection may wait this long for the first byte of its next request.
  std::chrono::milliseconds idleTimeout{30000};
  // From its first byte, a request head must be complete within this time, and its body
  // within the same time again: a client that sends a byte now and then is cut off.
  std::chrono::milliseconds requestTimeout{10000};
  // Writing one response.
  std::chrono::milliseconds writeTimeout{10000};
  // Worker threads for Offload (started on first use) and the most jobs that may wait.
  std::size_t workers = 4;
  std::size_t maxQueued = 256;
  // Fair shares, so that one client cannot take what others need. A client holds at most
  // maxConnectionsPerClient connections: a further one is read up to its request head,
  // answered 429 with Retry-After and closed (and beyond twice that, closed at once). Through
  // Offload with a client, it has at most maxJobsPerClient jobs queued or running. 0: no limit.
  std::size_t maxConnectionsPerClient = 64;
  std::size_t maxJobsPerClient = 4;
  // Loopback clients (127.0.0.0/8, ::1) are exempt: behind a reverse proxy on this machine every
  // client would come from there and share one allowance.
  bool exemptLoopback = true;
  // The Retry-After of a 429, in seconds.
  int retryAfterSeconds = 1;
};

class Server {
 public:
  // Binds and listens on "host:port", "[v6]:port" or ":port" (every interface); port 0 picks
  // a free port. Raises the soft limit of open files to the hard limit, since every connection
  // is a file. Errors: "listen tcp <address>: <reason>".
  static Result<std::unique_ptr<Server>> Listen(std::string_view address,
                                                ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;

  // Serves each request with handler, on the calling thread, until ctx is done; then shuts
  // down: stops accepting, closes
  // connections that wait for a request at once, and gives requests in progress `grace` to be
  // answered (without keep-alive); then closes what is left, cancels the workers' context and
  // waits for them. No error when serving ended by ctx.
  Status Serve(const Context& ctx, ServerHandler handler,
               std::chrono::milliseconds grace = std::chrono::seconds(3));

  // Runs blocking work on a worker thread; the work's context is cancelled when the shutdown
  // grace ends. False when the queue is full or the server is shutting down.
  bool Offload(std::function<void(const Context&)> work);
  // The same on behalf of a client, within its share of jobs (maxJobsPerClient).
  enum class Offloaded { kQueued, kBusy, kOverShare };
  Offloaded Offload(const ClientAddress& client, std::function<void(const Context&)> work);
  const ServerOptions& options() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::net
