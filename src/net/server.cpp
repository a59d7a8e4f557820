// Boost.Beast types take std::string_view in this file; nothing of Beast leaves it.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1
#define BOOST_ASIO_NO_DEPRECATED 1

#include "net/server.hpp"

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/strings.hpp"

namespace zarn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class Session;

namespace detail {

struct ReplyState {
  std::shared_ptr<Session> session;
  asio::any_io_executor executor;
  std::atomic<bool> done{false};

  void deliver(ServerResponse response);
  ~ReplyState();
};

}  // namespace detail

struct Server::Impl {
  // Pending handlers destroyed with the I/O context may own sessions, whose destructors then
  // must not touch the timers (already gone by then).
  ~Impl() { destroying = true; }
  bool destroying = false;

  ServerOptions opts;
  ServerHandler handler;

  // Destroyed after the I/O context, whose pending handlers may still own sessions.
  std::unordered_set<Session*> sessions;
  // Connections of each client that is not exempt: served, and refused with a 429.
  struct Share {
    std::uint32_t open = 0;
    std::uint32_t refused = 0;
  };
  std::unordered_map<ClientAddress, Share, ClientAddressHash> shares;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptPause{ioc};
  asio::steady_timer graceTimer{ioc};
  // One timer for every connection's deadline: arming a deadline is then a store, not a timer
  // operation, and idle connections hold no pending timer.
  asio::steady_timer sweepTimer{ioc};
  static constexpr std::chrono::milliseconds kSweep{100};
  asio::steady_timer deadlineTimer{ioc};
  int port = 0;
  bool stopping = false;
  std::chrono::milliseconds grace{3000};

  // Date header, refreshed once a second.
  std::time_t dateAt = 0;
  std::string date;

  // Worker pool.
  struct Job {
    std::function<void(const Context&)> run;
    std::optional<ClientAddress> client;  // counted against its share while queued or running
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::unordered_map<ClientAddress, std::size_t, ClientAddressHash> jobsPerClient;
  std::vector<std::thread> workers;
  bool workersStop = false;
  bool refuseJobs = false;
  Context workCtx;

  void Accept();
  void Sweep();
  void BeginShutdown();
  void ForceClose();
  void SessionGone(Session* s);
  bool Enqueue(Job job);
  const std::string& Date();
  void StopWorkers();
  void WorkerLoop();
};

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Branch-free, so the compiler vectorises the scan of long header values (a challenge header
// is about 700 bytes and goes out with every unpaid answer).
bool HasControl(std::string_view s) {
  unsigned bad = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned>(c < 0x20) & static_cast<unsigned>(c != '\t');
    bad |= static_cast<unsigned>(c == 0x7f);
  }
  return bad != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok =
        std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Headers the server writes itself.
bool Reserved(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Connection");
}

bool NoBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

std::string PlainReason(int status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// "a.b.c.d:port" or "[v6]:port".
std::string PeerText(const tcp::endpoint& remote) {
  if (remote.address().is_v4()) {
    // By hand: the library's formatting goes through sprintf.
    const auto b = remote.address().to_v4().to_bytes();
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]) + ":" + std::to_string(remote.port());
  }
  return "[" + remote.address().to_string() + "]:" + std::to_string(remote.port());
}

ClientAddress ClientOf(const asio::ip::address& address, bool exemptLoopback) {
  ClientAddress c;
  bool loopback = false;
  if (address.is_v4() || (address.is_v6() && address.to_v6().is_v4_mapped())) {
    const auto v4 = address.is_v4()
                        ? address.to_v4()
                        : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const auto b = v4.to_bytes();
    std::copy(b.begin(), b.end(), c.bytes.begin());
    loopback = v4.is_loopback();
  } else {
    const auto b = address.to_v6().to_bytes();
    std::copy(b.begin(), b.begin() + 8, c.bytes.begin());
    c.v6 = true;
    loopback = address.is_loopback();
  }
  c.exempt = exemptLoopback && loopback;
  return c;
}

}  // namespace

// One connection. Lives on the I/O thread; owned by its pending operations and, while its
// request is being handled, by the request's Reply.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  // refused: the client is over its share of connections, and its request gets a 429.
  Session(Server::Impl& srv, tcp::socket socket, ClientAddress client, std::string peer,
          bool refused)
      : srv_(srv),
        socket_(std::move(socket)),
        buffer_(srv.opts.maxHeaderBytes + 4096),
        client_(client),
        peer_(std::move(peer)),
        refused_(refused) {
    srv_.sessions.insert(this);
  }
  ~Session() { srv_.SessionGone(this); }

  const ClientAddress& client() const { return client_; }
  bool refused() const { return refused_; }

  void Start() { WaitForRequest(std::min(srv_.opts.idleTimeout, srv_.opts.requestTimeout)); }

  // The server stops: a connection that waits for a request, or is still reading its head,
  // closes now; one with a request in progress closes after its answer.
  void Shutdown() {
    if (phase_ == Phase::kIdle || phase_ == Phase::kHead) Close();
  }

  // Checked by the server's sweep.
  bool expired(Clock::time_point now) const { return phase_ != Phase::kClosed && deadline_ <= now; }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // A handler's answer, on the I/O thread.
  void Deliver(ServerResponse response) {
    if (phase_ != Phase::kHandling) return;
    Write(std::move(response), keepAlive_ && !srv_.stopping);
  }

 private:
  enum class Phase { kIdle, kHead, kBody, kHandling, kWriting, kClosed };

  // The connection is closed when the time runs out; every phase sets its own limit.
  void Arm(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }
  void Disarm() { deadline_ = Clock::time_point::max(); }

  void WaitForRequest(std::chrono::milliseconds limit) {
    phase_ = Phase::kIdle;
    if (buffer_.size() > 0) {  // a pipelined request is already here
      ReadHead();
      return;
    }
    if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();
    Arm(limit);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (self->phase_ != Phase::kIdle) return;
      if (ec) {
        self->Close();
        return;
      }
      self->ReadHead();
    });
  }

  void ReadHead() {
    phase_ = Phase::kHead;
    Arm(srv_.opts.requestTimeout);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.maxHeaderBytes));
    parser_->body_limit(static_cast<std::uint64_t>(srv_.opts.maxBodyBytes));
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnHead(ec); });
  }

  void OnHead(const error_code& ec) {
    if (phase_ != Phase::kHead) return;
    if (ec) {
      Refuse(ec);
      return;
    }
    const auto& req = parser_->get();
    if (req.target().size() > srv_.opts.maxRequestLine) {
      WriteError(414);
      return;
    }
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    if (parser_->content_length() && *parser_->content_length() > srv_.opts.maxBodyBytes) {
      WriteError(413);
      return;
    }
    phase_ = Phase::kBody;
    Arm(srv_.opts.requestTimeout);
    if (EqualFold(req[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](const error_code& wec, std::size_t) {
                          if (self->phase_ != Phase::kBody) return;
                          if (wec) {
                            self->Close();
                            return;
                          }
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (self->phase_ != Phase::kBody) return;
                       if (ec) {
                         self->Refuse(ec);
                         return;
                       }
                       self->Dispatch();
                     });
  }

  // A request that could not be read: answer what the client can act on, else just close.
  void Refuse(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      // The parser takes the request line as soon as it is complete: when it has none, the
      // request line itself was too long.
      const auto target = parser_->get().target();
      WriteError(target.empty() || target.size() > srv_.opts.maxRequestLine ? 414 : 431);
    } else if (ec == http::error::body_limit) {
      WriteError(413);
    } else if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
               ec.category() != make_error_code(http::error::end_of_stream).category()) {
      Close();  // the peer left, timed out, or the socket failed
    } else {
      WriteError(400);
    }
  }

  void Dispatch() {
    if (refused_) {
      WriteError(429, {{"Retry-After", std::to_string(srv_.opts.retryAfterSeconds)}});
      return;
    }
    phase_ = Phase::kHandling;
    Disarm();
    auto msg = parser_->release();
    parser_.reset();
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    version_ = msg.version();

    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.headers.reserve(8);
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.body = std::move(msg.body());
    req.peer = peer_;
    req.client = client_;

    auto state = std::make_shared<detail::ReplyState>();
    state->session = shared_from_this();
    state->executor = srv_.ioc.get_executor();
    try {
      srv_.handler(std::move(req), Reply(std::move(state)));
    } catch (const std::exception&) {
      // The Reply, if still held nowhere, answers 500 when it is released.
    }
  }

  void WriteError(int status, Headers extra = {}) {
    ServerResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    r.body = Lower(PlainReason(status)) + "\n";
    head_ = false;
    version_ = 11;
    parser_.reset();
    Write(std::move(r), false);
  }

  // The answer is written by hand: a status line, the headers and the body in one gathered
  // write. A response to HEAD keeps its Content-Length but carries no body.
  void Write(ServerResponse r, bool keepAlive) {
    phase_ = Phase::kWriting;
    Arm(srv_.opts.writeTimeout);
    int status = r.status;
    if (status < 100 || status > 599) status = 500;
    if (NoBodyStatus(status)) r.body.clear();
    keepAlive_ = keepAlive && status != 400;

    std::string& h = head_text_;
    h.clear();
    h += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    h += std::to_string(status);
    h += ' ';
    h += http::obsolete_reason(static_cast<http::status>(status));
    h += "\r\nDate: ";
    h += srv_.Date();
    h += "\r\n";
    for (const auto& [name, value] : r.headers) {
      if (!IsToken(name) || Reserved(name) || HasControl(value)) continue;
      h += name;
      h += ": ";
      h += value;
      h += "\r\n";
    }
    if (version_ == 10 && keepAlive_) h += "Connection: keep-alive\r\n";
    if (version_ != 10 && !keepAlive_) h += "Connection: close\r\n";
    if (!NoBodyStatus(status)) {
      h += "Content-Length: ";
      h += std::to_string(r.body.size());
      h += "\r\n";
    }
    h += "\r\n";
    body_ = head_ ? std::string() : std::move(r.body);
    const std::array<asio::const_buffer, 2> out = {asio::buffer(head_text_), asio::buffer(body_)};
    asio::async_write(socket_, out, [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (self->phase_ != Phase::kWriting) return;
      self->body_.clear();
      if (ec || !self->keepAlive_ || self->srv_.stopping) {
        self->Close();
        return;
      }
      self->WaitForRequest(self->srv_.opts.idleTimeout);
    });
  }

  Server::Impl& srv_;
  tcp::socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Phase phase_ = Phase::kIdle;
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  std::string head_text_;  // the answer being written
  std::string body_;
  ClientAddress client_;
  std::string peer_;
  bool refused_ = false;
};

void detail::ReplyState::deliver(ServerResponse response) {
  // The session is handed to the I/O thread, so it is never released on a worker.
  asio::post(executor, [s = std::move(session), r = std::move(response)]() mutable {
    s->Deliver(std::move(r));
  });
}

detail::ReplyState::~ReplyState() {
  if (!done.exchange(true) && session) {
    ServerResponse r;
    r.status = 500;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "internal server error\n";
    deliver(std::move(r));
  }
}

void Reply::operator()(ServerResponse response) const {
  if (state_ && !state_->done.exchange(true)) state_->deliver(std::move(response));
}

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  return FindHeader(headers, name);
}

std::string_view ServerRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find_first_of("?#"));
}

// ---- Server::Impl ----

const std::string& Server::Impl::Date() {
  const std::time_t now = std::time(nullptr);
  if (now != dateAt) {
    dateAt = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    date = buf;
  }
  return date;
}

void Server::Impl::Accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or memory: pause instead of spinning on the error.
      acceptPause.expires_after(std::chrono::milliseconds(50));
      acceptPause.async_wait([this](const error_code& wec) {
        if (!wec && !stopping) Accept();
      });
      return;
    }
    error_code rec;
    const auto remote = socket.remote_endpoint(rec);
    error_code ignored;
    if (rec || sessions.size() >= opts.maxConnections) {
      socket.close(ignored);
      Accept();
      return;
    }
    const ClientAddress client = ClientOf(remote.address(), opts.exemptLoopback);
    bool refused = false;
    if (!client.exempt && opts.maxConnectionsPerClient > 0) {
      Share& share = shares[client];
      refused = share.open >= opts.maxConnectionsPerClient;
      // Past its share the client is told so, on as many connections again at most.
      if (refused && share.refused >= opts.maxConnectionsPerClient) {
        socket.close(ignored);
        Accept();
        return;
      }
      ++(refused ? share.refused : share.open);
    }
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(*this, std::move(socket), client, PeerText(remote), refused)->Start();
    Accept();
  });
}

void Server::Impl::Sweep() {
  sweepTimer.expires_after(kSweep);
  sweepTimer.async_wait([this](const error_code& ec) {
    if (ec) return;
    const auto now = Session::Clock::now();
    std::vector<std::shared_ptr<Session>> expired;
    for (Session* s : sessions) {
      if (s->expired(now)) expired.push_back(s->shared_from_this());
    }
    for (auto& s : expired) s->Close();
    if (!stopping || !sessions.empty()) Sweep();
  });
}

void Server::Impl::BeginShutdown() {
  if (stopping) return;
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  acceptPause.cancel();
  deadlineTimer.cancel();
  {
    std::lock_guard<std::mutex> lock(mu);
    refuseJobs = true;
  }
  // Shutdown may close sessions and so change the set.
  std::vector<std::shared_ptr<Session>> live;
  for (Session* s : sessions) live.push_back(s->shared_from_this());
  for (auto& s : live) s->Shutdown();
  live.clear();
  if (sessions.empty()) {
    sweepTimer.cancel();
    return;
  }
  graceTimer.expires_after(grace);
  graceTimer.async_wait([this](const error_code& wec) {
    if (!wec) ForceClose();
  });
}

void Server::Impl::ForceClose() {
  std::vector<std::shared_ptr<Session>> live;
  for (Session* s : sessions) live.push_back(s->shared_from_this());
  for (auto& s : live) s->Close();
  workCtx.cancel();
}

void Server::Impl::SessionGone(Session* s) {
  sessions.erase(s);
  if (!s->client().exempt && opts.maxConnectionsPerClient > 0) {
    const auto it = shares.find(s->client());
    if (it != shares.end()) {
      --(s->refused() ? it->second.refused : it->second.open);
      if (it->second.open == 0 && it->second.refused == 0) shares.erase(it);
    }
  }
  if (!destroying && stopping && sessions.empty()) {
    graceTimer.cancel();
    sweepTimer.cancel();
  }
}

void Server::Impl::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return workersStop || !jobs.empty(); });
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    try {
      job.run(workCtx);
    } catch (const std::exception&) {
      // A job's Reply answers 500 when it is dropped.
    }
    job.run = nullptr;  // what the job holds goes before its client's share is given back
    if (job.client) {
      std::lock_guard<std::mutex> lock(mu);
      const auto it = jobsPerClient.find(*job.client);
      if (it != jobsPerClient.end() && --it->second == 0) jobsPerClient.erase(it);
    }
  }
}

void Server::Impl::StopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mu);
    workersStop = true;
    refuseJobs = true;
  }
  cv.notify_all();
  for (auto& t : workers) t.join();
  workers.clear();
}

// ---- Server ----

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) {
    impl_->workCtx.cancel();
    impl_->StopWorkers();
  }
}

int Server::port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, ServerOptions options) {
  const std::string what = "listen tcp " + std::string(address) + ": ";
  // host:port, [v6]:port or :port.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(what + "missing port in address");
  std::string host(address.substr(0, colon));
  const std::string_view portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto port = base::ParseInt64(portText);
  if (portText.empty() || !port || *port < 0 || *port > 65535 || portText[0] == '-') {
    return Fail(what + "invalid port");
  }

  // Each connection is a descriptor; the default soft limit of 1024 is far too low.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  auto impl = std::make_unique<Impl>();
  impl->opts = options;
  error_code ec;
  tcp::endpoint ep;
  bool dual = false;
  if (host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(*port));
    dual = true;
  } else {
    const auto addr = asio::ip::make_address(host, ec);
    if (ec) return Fail(what + "not an IP address: " + host);
    ep = tcp::endpoint(addr, static_cast<unsigned short>(*port));
  }
  auto open = [&](const tcp::endpoint& e, bool v6any) -> error_code {
    error_code err;
    impl->acceptor.open(e.protocol(), err);
    if (err) return err;
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), err);
    if (v6any) impl->acceptor.set_option(asio::ip::v6_only(false), err);
    impl->acceptor.bind(e, err);
    if (!err) impl->acceptor.listen(asio::socket_base::max_listen_connections, err);
    if (err) {
      error_code ignored;
      impl->acceptor.close(ignored);
    }
    return err;
  };
  ec = open(ep, dual);
  if (ec && dual && ec != asio::error::address_in_use) {
    // No IPv6 on this machine: every IPv4 interface instead.
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(*port));
    ec = open(ep, false);
  }
  if (ec) return Fail(what + Lower(ec.message()));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Status Server::Serve(const Context& ctx, ServerHandler handler, std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  s.grace = grace;
  s.handler = std::move(handler);
  const int waker = ctx.addWaker([&s] { asio::post(s.ioc, [&s] { s.BeginShutdown(); }); });
  if (auto deadline = ctx.deadline()) {
    s.deadlineTimer.expires_at(*deadline);
    s.deadlineTimer.async_wait([&s](const error_code& ec) {
      if (!ec) s.BeginShutdown();
    });
  }
  if (ctx.done()) asio::post(s.ioc, [&s] { s.BeginShutdown(); });
  s.Accept();
  s.Sweep();
  std::string failure;
  for (;;) {
    try {
      s.ioc.run();
      break;
    } catch (const std::exception& e) {
      failure = e.what();
      s.BeginShutdown();
    }
  }
  ctx.removeWaker(waker);
  s.workCtx.cancel();
  s.StopWorkers();
  if (!failure.empty()) return Fail("serve: " + failure);
  return {};
}

// Called with mu held.
bool Server::Impl::Enqueue(Job job) {
  if (refuseJobs || jobs.size() >= opts.maxQueued) return false;
  jobs.push_back(std::move(job));
  // Threads start with the first job: a server that never offloads keeps none.
  while (workers.size() < std::max<std::size_t>(opts.workers, 1)) {
    workers.emplace_back([this] { WorkerLoop(); });
  }
  return true;
}

bool Server::Offload(std::function<void(const Context&)> work) {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.Enqueue({std::move(work), std::nullopt})) return false;
  }
  s.cv.notify_one();
  return true;
}

Server::Offloaded Server::Offload(const ClientAddress& client,
                                  std::function<void(const Context&)> work) {
  Impl& s = *impl_;
  if (client.exempt || s.opts.maxJobsPerClient == 0) {
    return Offload(std::move(work)) ? Offloaded::kQueued : Offloaded::kBusy;
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    const auto it = s.jobsPerClient.find(client);
    if (it != s.jobsPerClient.end() && it->second >= s.opts.maxJobsPerClient) {
      return Offloaded::kOverShare;
    }
    if (!s.Enqueue({std::move(work), client})) return Offloaded::kBusy;
    ++s.jobsPerClient[client];
  }
  s.cv.notify_one();
  return Offloaded::kQueued;
}

const ServerOptions& Server::options() const { return impl_->opts; }

std::size_t ClientAddressHash::operator()(const ClientAddress& a) const noexcept {
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, a.bytes.data(), 8);
  std::memcpy(&lo, a.bytes.data() + 8, 8);
  // Addresses are not secret and a client picks its own: mix well enough that no address
  // pattern piles into one bucket.
  std::uint64_t h = (hi ^ (lo * 0x9E3779B97F4A7C15ULL) ^ static_cast<std::uint64_t>(a.v6)) *
                    0xBF58476D1CE4E5B9ULL;
  h ^= h >> 31;
  return static_cast<std::size_t>(h);
}

}  // namespace zarn::net
