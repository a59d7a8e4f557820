/*
 * Exercises CurlTransport against local servers: cpp-httplib servers run on a thread through
 * LocalServer, one-shot raw sockets through CaptureServer, and listeners that never answer. Tests
 * cover status, header and body handling, exact request heads, refusal of malformed requests and
 * non-HTTP schemes, the body cap and streaming sink, and opt-in redirects. They also cover error
 * text, proxy bypass for loopback, time-outs, cancellation and TLS verification. The HttpTest
 * fixture shares one server, transport and context per test, plus a byte counter that the server
 * thread updates while streaming, so a test can see how much left the server after the client
 * stopped reading.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace zarn::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// At 100 MiB the body is far larger than socket buffers hold, so a stopped transfer shows up as a
// small sent_ total.
constexpr std::size_t kHugeBody = 100u * 1024 * 1024;

// A cpp-httplib server on 127.0.0.1 running on its own thread for the life of the object.
class LocalServer {
 public:
  explicit LocalServer(std::unique_ptr<httplib::Server> srv, std::string scheme = "http")
      : srv_(std::move(srv)), scheme_(std::move(scheme)) {
    // One-second keep-alive and read time-outs bound how long server threads hold an idle or
    // silent connection.
    srv_->set_keep_alive_timeout(1);
    srv_->set_read_timeout(1);
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop must come before join, since listen_after_bind returns only once the server is stopped.
  ~LocalServer() {
    srv_->stop();
    thread_.join();
  }
  // scheme_ chooses http or https; the host is always the numeric loopback address, which the TLS
  // test relies on.
  std::string url(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
};

using zarn::testing::LoopbackListener;
int ClosedPort() { return zarn::testing::ClosedLoopbackPort(); }

// Serves `total` bytes of a repeating pattern in 64 KiB writes, counting what it handed to
// the socket; never holds more than one chunk.
void StreamPattern(httplib::Response& res, bool chunked, std::atomic<std::size_t>& sent) {
  // Writes at most 64 KiB starting at offset, with byte p being 'a' + p % 26, so any position is
  // predictable: p = 8191 gives 8191 % 26 = 1, the letter b.
  auto write = [&sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    std::string chunk(std::min<std::size_t>(length, 64 * 1024), '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = static_cast<char>('a' + (offset + i) % 26);
    // A failed write means the client stopped reading; returning false ends the provider, and
    // sent_ counts only bytes the sink accepted.
    if (!sink.write(chunk.data(), chunk.size())) return false;
    sent += chunk.size();
    return true;
  };
  if (chunked) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [write](std::size_t offset, httplib::DataSink& sink) {
                                       // Past the last byte the chunked provider calls done, which
                                       // ends the body.
                                       if (offset >= kHugeBody) {
                                         sink.done();
                                         return true;
                                       }
                                       // kHugeBody - offset is what remains; write caps it to one
                                       // chunk.
                                       return write(offset, kHugeBody - offset, sink);
                                     });
  } else {
    // The fixed-length provider declares kHugeBody as the length up front, unlike the chunked one.
    res.set_content_provider(kHugeBody, "application/octet-stream", write);
  }
}

class HttpTest : public ::testing::Test {
 protected:
  // MakeServer captures this for sent_. Because sent_ is declared before server_, it exists before
  // the server thread starts and outlives the join in server_'s destructor.
  HttpTest() : server_(MakeServer()) {}

  std::unique_ptr<httplib::Server> MakeServer() {
    auto srv = std::make_unique<httplib::Server>();
    srv->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "yes");
      res.set_content("hello world", "text/plain");
    });
    // Turns any handler exception into a 500 response.
    srv->set_exception_handler(
        [](const auto&, auto& res, std::exception_ptr) { res.status = 500; });
    // The redirect carries its own body, so a test can tell the unfollowed 302 apart from the
    // target.
    srv->Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/hello");
      res.set_content("moved", "text/plain");
    });
    srv->Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      StreamPattern(res, false, sent_);
    });
    srv->Get("/big-chunked", [this](const httplib::Request&, httplib::Response& res) {
      StreamPattern(res, true, sent_);
    });
    return srv;
  }

  // Only the URL is set; the method and every other field keep their Request defaults.
  Request Get(std::string_view path) {
    Request req;
    req.url = server_.url(path);
    return req;
  }

  // Atomic because the server thread writes it while the test thread reads it.
  std::atomic<std::size_t> sent_{0};
  LocalServer server_;
  CurlTransport http_;
  Context ctx_;
};

TEST_F(HttpTest, GetReturnsStatusHeadersAndBody) {
  auto resp = http_.Do(ctx_, Get("/hello"));
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello world");
  EXPECT_FALSE(resp->truncated);
  // Header lookup ignores case: x-TEST finds X-Test.
  EXPECT_EQ(resp->header("x-TEST"), "yes");
  EXPECT_EQ(resp->header("X-Absent"), std::nullopt);

  // A 404 is still a successful exchange, not a transport error.
  auto missing = http_.Do(ctx_, Get("/nowhere"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// Accepts one connection, keeps the raw request head and body, answers 204.
class CaptureServer {
 public:
  // The thread accepts one connection and reads the request. It keeps the head and the body after
  // the blank line, then answers 204 and closes.
  CaptureServer() {
    thread_ = std::thread([this] {
      const int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      const std::string in = zarn::testing::ReadRequest(c);
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        // end + 2 keeps the CRLF of the last header; end + 4 skips the blank line.
        head_ = in.substr(0, end + 2);
        body_ = in.substr(end + 4);
      }
      const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply, sizeof reply - 1);
      ::close(c);
    });
  }
  ~CaptureServer() {
    // head() may already have joined the thread, so only a joinable one is joined here.
    if (thread_.joinable()) thread_.join();
  }
  // Tests expect the request line to carry /path?q=1, so listener_.url() ends in a slash.
  std::string url() const { return listener_.url() + "path?q=1"; }
  // The request line and header lines, each ended by CRLF; call after the request returned.
  const std::string& head() {
    // Joining waits for the capture to finish so head_ and body_ are complete; head() is meant to
    // be called once, after Do returned.
    thread_.join();
    return head_;
  }
  const std::string& body() const { return body_; }

 private:
  LoopbackListener listener_;
  std::thread thread_;
  std::string head_, body_;
};

// Each case compares everything after the Host line with wantHead. Headers appear in the given
// order, and an empty value goes out as "X-Empty:" with no space. Content-Length follows the
// caller's headers, 7 for {"a":1}, and a GET with an empty body gets none.
TEST(HttpHeaders, SentExactlyAsGiven) {
  struct Case {
    std::string method;
    Headers headers;
    std::string body;
    std::string wantHead;  // after "Host: ..."
  };
  const Case cases[] = {
      {"POST",
       {{"Content-Type", "application/json"}, {"User-Agent", "zarn-agent/0.5.0"}, {"X-Empty", ""}},
       R"({"a":1})",
       "Content-Type: application/json\r\nUser-Agent: zarn-agent/0.5.0\r\nX-Empty:\r\n"
       "Content-Length: 7\r\n"},
      // Nothing the caller did not ask for: no Accept, User-Agent or form Content-Type.
      {"PUT", {}, "x", "Content-Length: 1\r\n"},
      {"GET", {{"Accept", "application/json"}}, "", "Accept: application/json\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    CaptureServer server;
    Request req;
    req.method = c.method;
    req.url = server.url();
    req.headers = c.headers;
    req.body = c.body;
    auto resp = CurlTransport().Do(Context(), req);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 204);
    const std::string& head = server.head();
    const std::string requestLine = c.method + " /path?q=1 HTTP/1.1\r\n";
    ASSERT_EQ(head.substr(0, requestLine.size()), requestLine) << head;
    // host marks the end of the Host line; the rest after its CRLF must equal wantHead exactly.
    const auto host = head.find("\r\n", requestLine.size());
    ASSERT_EQ(head.substr(requestLine.size(), 6), "Host: ") << head;
    EXPECT_EQ(head.substr(host + 2), c.wantHead) << head;
    EXPECT_EQ(server.body(), c.body);
  }
}

// The cases are a CRLF in a header value, a space in a header name, an empty header name, a space
// in the method, a newline in the URL and an empty URL; each must make Do fail.
TEST_F(HttpTest, RefusesMalformedRequestsBeforeSending) {
  struct Case {
    std::string method;
    std::string url;
    Headers headers;
  };
  const Case cases[] = {
      {"GET", server_.url("/hello"), {{"X-Evil", "a\r\nX-Injected: 1"}}},
      {"GET", server_.url("/hello"), {{"Bad Name", "v"}}},
      {"GET", server_.url("/hello"), {{"", "v"}}},
      {"G ET", server_.url("/hello"), {}},
      {"GET", server_.url("/hello\n"), {}},
      {"GET", "", {}},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = c.url;
    req.headers = c.headers;
    auto resp = http_.Do(ctx_, req);
    EXPECT_FALSE(resp) << c.method << " " << c.url;
  }
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreSpoken) {
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1:21/",
                                "gopher://127.0.0.1:70/", "dict://127.0.0.1:2628/"}) {
    Request req;
    req.url = url;
    auto resp = http_.Do(ctx_, req);
    ASSERT_FALSE(resp) << url;
    EXPECT_NE(resp.error().text.find("protocol"), std::string::npos) << resp.error().text;
  }
}

// Both the fixed-length and the chunked route must stop at the 8192-byte cap and mark the response
// truncated rather than failing.
TEST_F(HttpTest, BodyBeyondTheCapIsNeitherKeptNorRead) {
  for (const char* path : {"/big", "/big-chunked"}) {
    SCOPED_TRACE(path);
    sent_ = 0;
    Request req = Get(path);
    req.maxBody = 8192;
    auto resp = http_.Do(ctx_, req);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 200);
    EXPECT_TRUE(resp->truncated);
    ASSERT_EQ(resp->body.size(), 8192u);
    EXPECT_EQ(resp->body.substr(0, 4), "abcd");
    // Per the pattern, position 8191 holds 'a' + 1, so the kept bytes are the first 8192 of the
    // body, in order.
    EXPECT_EQ(resp->body[8191], static_cast<char>('a' + 8191 % 26));
    // The transfer stopped: only what socket buffers absorbed left the server.
    std::this_thread::sleep_for(50ms);
    // A quarter of 100 MiB is 25 MiB; a client that kept reading would push the total toward the
    // full 100 MiB.
    EXPECT_LT(sent_.load(), kHugeBody / 4) << "server sent " << sent_.load();
  }
}

// A body exactly as long as maxBody, 11 bytes, is complete and not truncated; a cap of 5 keeps
// "hello" and sets truncated.
TEST_F(HttpTest, BodyOfExactlyTheCapIsComplete) {
  Request req = Get("/hello");
  req.maxBody = std::string_view("hello world").size();
  auto resp = http_.Do(ctx_, req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "hello world");
  EXPECT_FALSE(resp->truncated);

  req.maxBody = 5;
  resp = http_.Do(ctx_, req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_TRUE(resp->truncated);
}

// With a sink, the body goes to the callback and not into resp->body, and the cap still limits the
// sink's total. An error returned by the sink ends Do with that error's text.
TEST_F(HttpTest, SinkReceivesTheBodyAndCanAbort) {
  Request req = Get("/big-chunked");
  req.maxBody = 1'000'000;
  std::size_t got = 0;
  req.sink = [&](std::string_view chunk) -> Status {
    got += chunk.size();
    return {};
  };
  auto resp = http_.Do(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(got, 1'000'000u);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_TRUE(resp->truncated);

  req.sink = [](std::string_view) -> Status { return Fail("disk full"); };
  resp = http_.Do(ctx_, req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text, "disk full");
}

// By default the 302 itself comes back with its body and Location. With followRedirects the final
// response replaces it, so Location is gone.
TEST_F(HttpTest, RedirectsFollowedOnlyOnRequest) {
  auto resp = http_.Do(ctx_, Get("/redirect"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->body, "moved");
  EXPECT_EQ(resp->header("Location"), "/hello");

  Request follow = Get("/redirect");
  follow.followRedirects = true;
  resp = http_.Do(ctx_, follow);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello world");
  EXPECT_EQ(resp->header("X-Test"), "yes");
  EXPECT_EQ(resp->header("Location"), std::nullopt);
}

// A connection to a closed port fails with kFailed and text starting with the method, the quoted
// URL and a colon, followed by some detail.
TEST(HttpErrors, TransportErrorsNameMethodAndURL) {
  CurlTransport http;
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  auto resp = http.Do(Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code, ErrorCode::kFailed);
  // req.method is POST, yet the expected prefix reads Post.
  const std::string prefix = "Post \"" + req.url + "\": ";
  EXPECT_EQ(resp.error().text.substr(0, prefix.size()), prefix) << resp.error().text;
  EXPECT_GT(resp.error().text.size(), prefix.size());
}

// Sets environment variables for one scope and restores the previous values after it.
class ScopedEnv {
 public:
  // Each old value is saved before the variable changes; a null value unsets it.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // A variable that was unset before is unset again; the others get their old text back.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every proxy variable points at a closed port and no_proxy is cleared. Loopback requests can
// therefore succeed only if the transport bypasses the proxy for loopback by itself.
TEST(HttpProxy, LoopbackNeverGoesThroughTheEnvironmentProxy) {
  // Set before any server thread runs, so that nothing reads the environment meanwhile.
  const std::string deadPort = std::to_string(ClosedPort());
  const std::string proxy = "http://127.0.0.1:" + deadPort;
  ScopedEnv env({{"http_proxy", proxy.c_str()},
                 {"https_proxy", proxy.c_str()},
                 {"all_proxy", proxy.c_str()},
                 {"no_proxy", nullptr},
                 {"NO_PROXY", nullptr}});
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello world", "text/plain");
  });
  LocalServer server(std::move(srv));
  CurlTransport http;

  // The mixed-case LocalHost must also count as loopback.
  for (const std::string host : {"127.0.0.1", "LocalHost"}) {
    Request req;
    req.url = "http://" + host + ":" + std::to_string(server.port()) + "/hello";
    auto resp = http.Do(Context(), req);
    ASSERT_TRUE(resp) << req.url << ": " << resp.error().text;
    EXPECT_EQ(resp->body, "hello world") << req.url;
  }
  // Other hosts still use it: the request goes to the dead proxy port.
  Request remote;
  // The .invalid host is not contacted directly: the request goes to the proxy, so the error names
  // the dead port.
  remote.url = "http://ledger.example.invalid/hello";
  auto viaProxy = http.Do(Context(), remote);
  ASSERT_FALSE(viaProxy);
  EXPECT_NE(viaProxy.error().text.find(deadPort), std::string::npos) << viaProxy.error().text;
}

// The listener never answers, so the 300 ms request time-out ends Do with kFailed and "timed out".
// The lower bound shows it did wait, and the upper bound that no longer limit applied.
TEST(HttpErrors, WholeRequestTimeoutOnASilentServer) {
  LoopbackListener silent;
  CurlTransport http;
  Request req;
  req.url = silent.url();
  req.timeout = 300ms;
  const auto start = Clock::now();
  auto resp = http.Do(Context(), req);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code, ErrorCode::kFailed);
  EXPECT_NE(resp.error().text.find("timed out"), std::string::npos) << resp.error().text;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

// The context's 300 ms deadline is shorter than the 30 s request time-out, so it wins and is
// reported as kCancelled with "context deadline exceeded".
TEST(HttpErrors, ContextDeadlineBoundsTheRequest) {
  LoopbackListener silent;
  CurlTransport http;
  Request req;
  req.url = silent.url();
  req.timeout = 30s;
  const auto start = Clock::now();
  auto resp = http.Do(Context().WithTimeout(300ms), req);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code, ErrorCode::kCancelled);
  EXPECT_NE(resp.error().text.find("context deadline exceeded"), std::string::npos)
      << resp.error().text;
  EXPECT_LT(took, 3s);
}

// Cancelling the context from another thread must end a blocked Do with kCancelled well before the
// 30 s time-out; the measured latency is printed for reference.
TEST(HttpErrors, CancelFromAnotherThreadReturnsPromptly) {
  LoopbackListener silent;
  CurlTransport http;
  Request req;
  req.url = silent.url();
  req.timeout = 30s;
  Context ctx;
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelledAt = Clock::now();
    ctx.cancel();
  });
  auto resp = http.Do(ctx, req);
  const auto returnedAt = Clock::now();
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code, ErrorCode::kCancelled);
  const auto latency = std::chrono::duration<double, std::milli>(returnedAt - cancelledAt);
  std::printf("cancellation latency: %.2f ms\n", latency.count());
  EXPECT_LT(latency, 5s) << "not the 30 s time-out";

  // Already cancelled: nothing is attempted.
  auto again = http.Do(ctx, req);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::kCancelled);
}

// A self-signed certificate for 127.0.0.1, written as PEM files into a temporary directory.
struct TestCert {
  std::filesystem::path dir;
  std::string certFile, keyFile;
  TestCert() {
    // mkdtemp replaces the XXXXXX in place and creates the directory.
    char tmpl[] = "/tmp/zarn-net-XXXXXX";
    dir = ::mkdtemp(tmpl);
    certFile = (dir / "cert.pem").string();
    keyFile = (dir / "key.pem").string();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The value 2 means X.509 v3, which the extensions below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from one minute ago to one hour ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, so the certificate is self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    FILE* f = std::fopen(certFile.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(keyFile.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  // Removes the directory together with both PEM files.
  ~TestCert() { std::filesystem::remove_all(dir); }
};

// The default transport must reject the self-signed certificate with an error that mentions it.
// Passing that certificate in CurlOptions makes the same request succeed.
TEST(HttpTLS, CertificatesAreAlwaysVerified) {
  TestCert cert;
  auto srv = std::make_unique<httplib::SSLServer>(cert.certFile.c_str(), cert.keyFile.c_str());
  ASSERT_TRUE(srv->is_valid());
  srv->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  LocalServer server(std::move(srv), "https");
  Request req;
  req.url = server.url("/");

  auto untrusted = CurlTransport().Do(Context(), req);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text.find("certificate"), std::string::npos)
      << untrusted.error().text;

  auto trusted = CurlTransport(CurlOptions{cert.certFile}).Do(Context(), req);
  ASSERT_TRUE(trusted) << trusted.error().text;
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "secure");

  // Trusting the certificate does not waive the host name check.
  Request byName;
  byName.url = "https://localhost:" + req.url.substr(req.url.rfind(':') + 1);
  auto wrongName = CurlTransport(CurlOptions{cert.certFile}).Do(Context(), byName);
  EXPECT_FALSE(wrongName);
}

}  // namespace
}  // namespace zarn::net
