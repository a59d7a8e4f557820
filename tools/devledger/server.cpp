#include "server.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/redact.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"

namespace zarn::devledger {
namespace {

constexpr const char* kJSON = "application/json";
// Each keep-alive connection holds a worker; leave room beyond a handful of busy clients.
constexpr std::size_t kWorkers = 16;

void Answer(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body, kJSON);
}

void LogRefusal(const httplib::Request& req, const Reply& r) {
  if (r.status == 200) return;
  // The path arrives percent-decoded: keep control bytes off the terminal.
  const std::string line = base::EscapeControl(req.method + " " + req.path) + " " +
                           std::to_string(r.status) + " " + base::EscapeControl(r.body);
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request too large";
    default:
      return "HTTP " + std::to_string(status);
  }
}

void Configure(httplib::Server& srv, Ledger& ledger) {
  srv.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Short timeouts let stop() return promptly: it waits for idle keep-alive connections.
  srv.set_keep_alive_timeout(1);
  srv.set_keep_alive_max_count(1000000);
  srv.set_read_timeout(1, 0);
  srv.set_write_timeout(1, 0);
  srv.set_payload_max_length(kMaxBodyBytes);
  // Headers and body go out in separate writes; without this, Nagle's algorithm and delayed
  // ACKs add ~40 ms to every answer on a keep-alive connection.
  srv.set_tcp_nodelay(true);

  srv.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        Answer(res, Reply{500, ErrorJSON("internal error")});
      });
  // Answers that httplib makes on its own (unknown path, body over the limit) get the same
  // JSON shape as the ledger's.
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(ErrorJSON(StatusText(res.status)), kJSON);
  });

  // Lookups are matched here, without the library's regular-expression routing.
  srv.set_pre_routing_handler([&ledger](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET") return httplib::Server::HandlerResponse::Unhandled;
    const std::string_view address = LookupAddress(EndpointOf(req.path));
    if (address.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const Reply r = ledger.Lookup(address, base::NowMillis());
    Answer(res, r);
    return httplib::Server::HandlerResponse::Handled;
  });

  // The body is read here, capped, whatever its framing: a chunked or compressed body is
  // not held by the library's own length limit.
  auto post = [&ledger](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& read) {
    std::string body;
    bool tooLarge = false;
    const bool complete = read([&](const char* data, std::size_t n) {
      if (body.size() + n > kMaxBodyBytes) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    Reply r;
    // The rest of a refused body is never read, so the connection must end. The library adds
    // "Connection: close" itself when the client asked for it: once is enough.
    const bool clientCloses = base::ToLowerASCII(req.get_header_value("Connection")) == "close";
    if (tooLarge || res.status == 413) {
      r = Reply{413, ErrorJSON("request too large")};
      if (!clientCloses) res.set_header("Connection", "close");
    } else if (!complete) {
      r = Reply{400, ErrorJSON("unreadable request body")};
      if (!clientCloses) res.set_header("Connection", "close");
    } else {
      r = ledger.Submit(EndpointOf(req.path), body, base::NowMillis());
    }
    LogRefusal(req, r);
    Answer(res, r);
  };
  for (const auto& path : PostPaths()) srv.Post(path, post);
}

}  // namespace

Status Serve(Ledger& ledger, int port, const Context& ctx,
             const std::function<void(int port)>& onListening) {
  httplib::Server srv;
  Configure(srv, ledger);

  constexpr const char* kHost = "127.0.0.1";
  const int bound =
      port == 0 ? srv.bind_to_any_port(kHost) : (srv.bind_to_port(kHost, port) ? port : -1);
  if (bound <= 0) return Fail("cannot listen on 127.0.0.1:" + std::to_string(port));

  // stop() is a no-op until listen has started, so it is called only once the loop runs, and
  // from this thread, so the server never outlives a call into it.
  std::atomic<bool> ended{false};
  bool listened = false;
  std::thread loop([&] {
    listened = srv.listen_after_bind();
    ended = true;
  });
  while (!srv.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!ended) {
    onListening(bound);
    // sleepFor returns at once on cancellation; the period only bounds how late a listen
    // loop that died on its own is noticed.
    while (!ended && !ctx.done()) ctx.sleepFor(std::chrono::milliseconds(200));
    srv.stop();
  }
  loop.join();
  if (!listened) return Fail("listening on 127.0.0.1:" + std::to_string(bound) + " failed");
  return {};
}

}  // namespace zarn::devledger
