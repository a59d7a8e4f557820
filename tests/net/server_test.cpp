#include "net/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain TCP client that speaks HTTP by hand, so tests can send what no library would.
class RawClient {
 public:
  // from: the loopback address the connection comes from (any of 127.0.0.0/8).
  explicit RawClient(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
  };
  // Reads one response (head, then Content-Length bytes unless noBody); status 0 when the
  // connection closed first or nothing came within the limit.
  Answer read(std::chrono::milliseconds limit = 10s, bool noBody = false) {
    Answer a;
    const auto end = Clock::now() + limit;
    std::size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(end)) return a;
    }
    a.head = in_.substr(0, headEnd + 4);
    in_.erase(0, headEnd + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    std::size_t length = 0;
    const auto cl = Lower(a.head).find("content-length: ");
    if (cl != std::string::npos) length = std::stoul(a.head.substr(cl + 16));
    if (noBody) length = 0;
    while (in_.size() < length) {
      if (!fill(end)) return Answer{};
    }
    a.body = in_.substr(0, length);
    in_.erase(0, length);
    return a;
  }
  // True when the server closes the connection within the limit.
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool fill(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A server on 127.0.0.1 serving on its own thread until the fixture ends.
class Served {
 public:
  explicit Served(ServerHandler handler, ServerOptions opts = {},
                  std::chrono::milliseconds grace = 3s)
      : grace_(grace) {
    auto s = Server::Listen("127.0.0.1:0", opts);
    EXPECT_TRUE(s) << (s ? "" : s.error().text);
    if (!s) return;
    server_ = std::move(*s);
    thread_ = std::thread([this, h = std::move(handler)]() mutable {
      status_ = server_->Serve(ctx_, std::move(h), grace_);
    });
  }
  ~Served() { stop(); }
  Server& server() { return *server_; }
  int port() const { return server_->port(); }
  // Cancels the context and waits for Serve to return; the time that took.
  std::chrono::milliseconds stop() {
    const auto t0 = Clock::now();
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  }
  const Status& status() const { return status_; }

 private:
  std::chrono::milliseconds grace_;
  Context ctx_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status status_;
};

ServerHandler Echo() {
  return [](ServerRequest&& req, Reply reply) {
    ServerResponse r;
    r.headers = {{"Content-Type", "text/plain"}, {"X-Method", req.method}};
    r.body = req.method + " " + req.target + " " + std::to_string(req.body.size()) + " " +
             req.header("x-probe").value_or("-");
    reply(std::move(r));
  };
}

// n connections, each with one request answered 200; they stay open.
std::vector<std::unique_ptr<RawClient>> Answered(int port, int n) {
  std::vector<std::unique_ptr<RawClient>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<RawClient>(port));
    EXPECT_TRUE(out.back()->send(Get("/")));
  }
  for (auto& c : out) EXPECT_EQ(c->read().status, 200);
  return out;
}

// True when a new connection is served within a few tries: the server notices a connection
// that left a moment after the client saw it close.
bool ServedSoon(int port) {
  for (int i = 0; i < 50; ++i) {
    RawClient c(port);
    c.send(Get("/"));
    if (c.read(2s).status == 200) return true;
  }
  return false;
}

TEST(Server, AnswersAndKeepsConnectionsAlive) {
  Served s(Echo());
  RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(Get("/a?x=1", "X-Probe: one\r\n")));
  auto a = c.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET /a?x=1 0 one");
  EXPECT_NE(a.head.find("Date: "), std::string::npos);

  // A second request, and two pipelined ones, on the same connection.
  ASSERT_TRUE(c.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + Get("/c")));
  EXPECT_EQ(c.read().body, "POST /b 5 -");
  EXPECT_EQ(c.read().body, "GET /c 0 -");

  // HEAD: the length of the body that GET would get, and no body.
  ASSERT_TRUE(c.send("HEAD /d HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/e")));
  auto h = c.read(10s, true);
  EXPECT_EQ(h.status, 200);
  EXPECT_NE(h.head.find("Content-Length: 11"), std::string::npos) << h.head;
  EXPECT_EQ(c.read().body, "GET /e 0 -");

  // Connection: close is honoured.
  ASSERT_TRUE(c.send(Get("/f", "Connection: close\r\n")));
  EXPECT_EQ(c.read().status, 200);
  EXPECT_TRUE(c.closedWithin(5s));
}

TEST(Server, RefusesOversizedAndBrokenRequests) {
  ServerOptions o;
  o.maxRequestLine = 1024;
  o.maxHeaderBytes = 4096;
  o.maxBodyBytes = 1000;
  Served s(Echo(), o);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"long request line", Get("/" + std::string(5000, 'a')), 414},
      {"long target in a short head", Get("/" + std::string(1500, 'a')), 414},
      {"large head", Get("/", "X-Big: " + std::string(5000, 'b') + "\r\n"), 431},
      {"many headers",
       Get("/",
           [] {
             std::string h;
             for (int i = 0; i < 500; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
             return h;
           }()),
       431},
      {"declared body too large", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n",
       413},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
           std::string(2000, 'c') + "\r\n0\r\n\r\n",
       413},
      {"not http", "HELLO\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(s.port());
    ASSERT_TRUE(cl.send(c.request));
    auto a = cl.read();
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_NE(a.head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(cl.closedWithin(5s));
  }
  // A body at the limit passes.
  RawClient ok(s.port());
  ASSERT_TRUE(ok.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
                      std::string(1000, 'z')));
  EXPECT_EQ(ok.read().body, "POST / 1000 -");
}

TEST(Server, ClosesIdleAndSlowConnections) {
  ServerOptions o;
  o.idleTimeout = 300ms;
  o.requestTimeout = 600ms;
  Served s(Echo(), o);

  RawClient silent(s.port());
  RawClient keptAlive(s.port());
  ASSERT_TRUE(keptAlive.send(Get("/")));
  EXPECT_EQ(keptAlive.read().status, 200);

  // One byte every 100 ms stays far from any idle limit, but the head is never done in time.
  RawClient slow(s.port());
  const std::string req = Get("/slow");
  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    for (char ch : req) {
      if (!slow.send(std::string_view(&ch, 1))) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(silent.closedWithin(5s));
  EXPECT_TRUE(keptAlive.closedWithin(5s));
  EXPECT_TRUE(slow.closedWithin(5s));
  trickle.join();
}

TEST(Server, CapsConnections) {
  ServerOptions o;
  o.maxConnections = 2;
  Served s(Echo(), o);
  RawClient a(s.port()), b(s.port());
  ASSERT_TRUE(a.send(Get("/")));
  ASSERT_TRUE(b.send(Get("/")));
  EXPECT_EQ(a.read().status, 200);
  EXPECT_EQ(b.read().status, 200);
  RawClient c(s.port());
  EXPECT_TRUE(c.closedWithin(5s));
  // Once one leaves, a new connection is served again.
  ASSERT_TRUE(a.send(Get("/", "Connection: close\r\n")));
  EXPECT_EQ(a.read().status, 200);
  ASSERT_TRUE(a.closedWithin(5s));
  EXPECT_TRUE(ServedSoon(s.port()));
}

// A client address holds its share of connections; one more is told to come back later, and
// past twice the share a connection is closed unanswered. Other clients are not affected.
TEST(Server, CapsConnectionsPerClient) {
  ServerOptions o;
  o.maxConnectionsPerClient = 2;
  o.exemptLoopback = false;
  Served s(Echo(), o);
  auto open = Answered(s.port(), 2);

  RawClient c(s.port());
  ASSERT_TRUE(c.send(Get("/")));
  auto refused = c.read();
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.head.find("Retry-After: 1\r\n"), std::string::npos) << refused.head;
  EXPECT_NE(refused.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(5s));

  // Two more wait to hear the same; the next is closed at once.
  RawClient d(s.port()), e(s.port());
  std::this_thread::sleep_for(100ms);  // accepted in order
  RawClient f(s.port());
  EXPECT_TRUE(f.closedWithin(5s));
  ASSERT_TRUE(d.send(Get("/")));
  EXPECT_EQ(d.read().status, 429);

  // Another address has its own share.
  RawClient other(s.port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.send(Get("/")));
  EXPECT_EQ(other.read().status, 200);

  // Once one of its connections is gone, the client is served again.
  open.pop_back();
  EXPECT_TRUE(ServedSoon(s.port()));

  // Loopback clients are exempt unless told otherwise.
  ServerOptions exempt;
  exempt.maxConnectionsPerClient = 1;
  Served t(Echo(), exempt);
  EXPECT_EQ(Answered(t.port(), 4).size(), 4u);
}

// Requests tell which client they come from, as fair shares count clients.
TEST(Server, RequestsNameTheirClient) {
  std::mutex mu;
  std::vector<ClientAddress> seen;
  ServerOptions o;
  Served s(
      [&](ServerRequest&& req, Reply reply) {
        {
          std::lock_guard<std::mutex> lock(mu);
          seen.push_back(req.client);
        }
        reply({200, {}, req.peer});
      },
      o);
  RawClient a(s.port(), "127.0.0.1"), b(s.port(), "127.0.0.9");
  ASSERT_TRUE(a.send(Get("/")));
  EXPECT_EQ(a.read().body.rfind("127.0.0.1:", 0), 0u);
  ASSERT_TRUE(b.send(Get("/")));
  EXPECT_EQ(b.read().body.rfind("127.0.0.9:", 0), 0u);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bytes[0], 127);
  EXPECT_EQ(seen[0].bytes[3], 1);
  EXPECT_FALSE(seen[0].v6);
  EXPECT_TRUE(seen[0].exempt);
  EXPECT_EQ(seen[1].bytes[3], 9);
  EXPECT_FALSE(seen[0] == seen[1]);
}

// Offload on behalf of a client counts its jobs, queued or running, against its share.
TEST(Server, OffloadKeepsEachClientToItsShare) {
  ServerOptions o;
  o.maxJobsPerClient = 2;
  Served s([](ServerRequest&&, Reply reply) { reply({200, {}, ""}); }, o);
  ClientAddress one, two, local;
  one.bytes[0] = 10;
  two.bytes[0] = 11;
  local.bytes[0] = 127;
  local.exempt = true;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> done{0};
  auto job = [&](const Context&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
    ++done;
  };
  using O = Server::Offloaded;
  EXPECT_EQ(s.server().Offload(one, job), O::kQueued);
  EXPECT_EQ(s.server().Offload(one, job), O::kQueued);
  EXPECT_EQ(s.server().Offload(one, job), O::kOverShare);
  EXPECT_EQ(s.server().Offload(two, job), O::kQueued);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.server().Offload(local, job), O::kQueued);
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  for (int i = 0; i < 500 && done < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 6);
  // Finished jobs give the share back.
  for (int i = 0; i < 500; ++i) {
    if (s.server().Offload(one, [](const Context&) {}) == O::kQueued) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.server().Offload(one, [](const Context&) {}), O::kQueued);
}

TEST(Server, OffloadedAndDroppedReplies) {
  std::unique_ptr<Served> s;
  s = std::make_unique<Served>([&](ServerRequest&& req, Reply reply) {
    if (req.target == "/drop") return;  // the Reply is released unanswered
    if (req.target == "/throw") throw std::runtime_error("boom");
    const bool queued = s->server().Offload([reply, t = req.target](const Context&) {
      std::this_thread::sleep_for(50ms);
      reply({201, {{"X-Worker", "yes"}}, "from " + t});
    });
    if (!queued) reply({503, {}, "busy"});
  });
  RawClient c(s->port());
  ASSERT_TRUE(c.send(Get("/w1") + Get("/drop") + Get("/throw") + Get("/w2")));
  auto a = c.read();
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "from /w1");
  EXPECT_EQ(c.read().status, 500);
  EXPECT_EQ(c.read().status, 500);
  EXPECT_EQ(c.read().body, "from /w2");

  // A full queue refuses further work instead of growing.
  ServerOptions o;
  o.workers = 1;
  o.maxQueued = 2;
  std::atomic<int> refused{0};
  std::unique_ptr<Served> t;
  t = std::make_unique<Served>(
      [&](ServerRequest&&, Reply reply) {
        if (!t->server().Offload([reply](const Context&) {
              std::this_thread::sleep_for(200ms);
              reply({200, {}, "late"});
            })) {
          ++refused;
          reply({503, {}, "busy"});
        }
      },
      o);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(t->port()));
    clients.back()->send(Get("/"));
  }
  int ok = 0, busy = 0;
  for (auto& cl : clients) {
    const int st = cl->read().status;
    ok += st == 200;
    busy += st == 503;
  }
  EXPECT_EQ(ok + busy, 6);
  EXPECT_GE(busy, 3);
  EXPECT_EQ(busy, refused.load());
}

TEST(Server, ShutsDownWithIdleConnectionsOpen) {
  std::atomic<bool> jobCancelled{false};
  std::unique_ptr<Served> s;
  s = std::make_unique<Served>([&](ServerRequest&& req, Reply reply) {
    if (req.target == "/slow") {
      s->server().Offload([reply](const Context&) {
        std::this_thread::sleep_for(300ms);
        reply({200, {}, "finished"});
      });
      return;
    }
    if (req.target == "/stuck") {
      s->server().Offload([reply, &jobCancelled](const Context& ctx) {
        ctx.sleepFor(60s);
        jobCancelled = ctx.done();
        reply({200, {}, "too late"});
      });
      return;
    }
    reply({200, {}, "ok"});
  });
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawClient>(s->port()));
    ASSERT_TRUE(idle.back()->send(Get("/")));
    ASSERT_EQ(idle.back()->read().status, 200);
  }
  RawClient half(s->port());
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHo"));
  RawClient busy(s->port());
  ASSERT_TRUE(busy.send(Get("/slow")));
  std::this_thread::sleep_for(50ms);

  const auto took = s->stop();
  EXPECT_TRUE(s->status()) << s->status().error().text;
  EXPECT_LT(took, 3s);
  // The request in progress was answered, and told the connection ends.
  auto a = busy.read();
  EXPECT_EQ(a.body, "finished");
  EXPECT_NE(a.head.find("Connection: close"), std::string::npos);
  for (auto& c : idle) EXPECT_TRUE(c->closedWithin(1s));
  EXPECT_TRUE(half.closedWithin(1s));
  // Nothing listens any more.
  RawClient late(s->port());
  EXPECT_FALSE(late.connected() && late.send(Get("/")) && late.read(1s).status == 200);

  // A request that outlives the grace is cut off and its work cancelled.
  s = std::make_unique<Served>(
      [&](ServerRequest&&, Reply reply) {
        if (!s->server().Offload([reply, &jobCancelled](const Context& ctx) {
              ctx.sleepFor(60s);
              jobCancelled = ctx.done();
              reply({200, {}, "too late"});
            })) {
          reply({503, {}, ""});
        }
      },
      ServerOptions{}, 300ms);
  RawClient stuck(s->port());
  ASSERT_TRUE(stuck.send(Get("/stuck")));
  std::this_thread::sleep_for(50ms);
  const auto took2 = s->stop();
  EXPECT_LT(took2, 3s);
  EXPECT_TRUE(jobCancelled.load());
  EXPECT_TRUE(stuck.closedWithin(1s));
}

TEST(Server, ServesWhileManyConnectionsIdleOrTrickle) {
  ServerOptions o;
  o.requestTimeout = 30s;  // the trickling clients stay for the whole test
  Served s(Echo(), o);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(slow.back()->send("G"));
  }
  // Some of the idle ones did send a request and keep their connection.
  for (int i = 0; i < 1000; i += 10) {
    ASSERT_TRUE(idle[i]->send(Get("/")));
    ASSERT_EQ(idle[i]->read().status, 200);
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : slow) c->send("E");
    RawClient fresh(s.port());
    ASSERT_TRUE(fresh.send(Get("/new")));
    EXPECT_EQ(fresh.read(5s).body, "GET /new 0 -");
  }
}

TEST(Server, ListenErrors) {
  EXPECT_FALSE(Server::Listen("127.0.0.1"));
  EXPECT_FALSE(Server::Listen("127.0.0.1:x"));
  EXPECT_FALSE(Server::Listen("127.0.0.1:70000"));
  EXPECT_FALSE(Server::Listen("nohost:80"));
  auto first = Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  auto again = Server::Listen("127.0.0.1:" + std::to_string((*first)->port()));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("address already in use"), std::string::npos)
      << again.error().text;
  auto any = Server::Listen(":0");
  ASSERT_TRUE(any) << any.error().text;
  RawClient c((*any)->port());
  EXPECT_TRUE(c.connected());
}

}  // namespace
}  // namespace zarn::net
