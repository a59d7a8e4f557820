// The zarn-devledger executable over loopback: both base paths, HTTP-level limits, and a clean
// stop on SIGTERM and SIGINT.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "base/time.hpp"
#include "eth/key.hpp"
#include "ledger/envelope.hpp"
#include "support/temp_dir.hpp"
#include "zarn_test_paths.hpp"

// Declared so that posix_spawn can hand the test's own environment to the ledger process.
extern char** environ;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// 64 * 1024 = 65536 bytes: the tests expect a 65537-byte body to be refused with 413, while a
// 65536-byte body is read and judged on its content.
constexpr std::size_t kLimit = std::size_t{64} * 1024;

// Result of one curl request; status keeps 0 when no response arrived. doc() parses with
// exceptions off, so a body that is not JSON gives a discarded value instead of throwing.
struct Answer {
  long status = 0;
  std::string body;
  json doc() const { return json::parse(body, nullptr, false); }
};

// curl write callback; returning size * n tells curl every byte was taken, and any smaller count
// would abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Feeds a request body to curl in small pieces, so that it is sent chunked.
struct Feed {
  // Borrowed pointer to the body; it must outlive the transfer. at counts the bytes already handed
  // to curl.
  const std::string* text;
  std::size_t at = 0;
};
// Read callback: hands over at most 4096 bytes per call. A 65537-byte body goes out as 16 pieces
// of 4096 bytes, then 1 byte, then 0, which tells curl the body has ended.
std::size_t Supply(char* buf, std::size_t size, std::size_t n, void* arg) {
  auto* f = static_cast<Feed*>(arg);
  const std::size_t take = std::min({size * n, f->text->size() - f->at, std::size_t{4096}});
  std::copy_n(f->text->data() + f->at, take, buf);
  f->at += take;
  return take;
}

class Curl {
 public:
  // One easy handle is reused for every request made through this object.
  Curl() : h_(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(h_); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // GET when body is null; POST otherwise (chunked when asked).
  Answer request(const std::string& url, const std::string* body, bool chunked = false) {
    Answer a;
    // Clears options left by the previous request, so a former POST's body or read callback cannot
    // carry into a following GET.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    // A server that never answers fails the request after 10 seconds instead of hanging the test.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &a.body);
    // Content-Type is sent on every request, GET included.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // feed lives on this stack frame; Supply is only called during curl_easy_perform below, while
    // it is still alive.
    Feed feed{body};
    if (body && chunked) {
      // With this header and no size given, curl streams the body through Supply in chunked
      // encoding.
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      curl_easy_setopt(h_, CURLOPT_POST, 1L);
      curl_easy_setopt(h_, CURLOPT_READFUNCTION, Supply);
      curl_easy_setopt(h_, CURLOPT_READDATA, &feed);
    } else if (body) {
      // The explicit size makes curl send a Content-Length header for exactly body->size() bytes.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_easy_perform(h_);
    // The header list is freed only after perform, because curl reads it during the transfer.
    curl_slist_free_all(headers);
    // EXPECT rather than ASSERT so the Answer is still returned; on a transport failure its status
    // stays 0.
    EXPECT_EQ(rc, CURLE_OK) << url << ": " << curl_easy_strerror(rc);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &a.status);
    return a;
  }
  Answer get(const std::string& url) { return request(url, nullptr); }
  Answer post(const std::string& url, const std::string& body, bool chunked = false) {
    return request(url, &body, chunked);
  }

 private:
  // Owned handle; copying is deleted so the handle is cleaned up once.
  CURL* h_;
};

// Sends raw bytes on a fresh connection and reads until the server closes it.
std::string RawExchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect gives an empty reply, which then fails the caller's status-line check.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // Stops after 10 seconds with no data, on end of stream, or on a read error.
  while (::poll(&p, 1, 10000) == 1) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class DevLedgerProcess : public ::testing::Test {
 protected:
  // curl's global state is set up once for the suite, before any handle is made.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // Each test gets a fresh signing key and its own ledger process, whose database lives in the
  // test's own temporary directory.
  void SetUp() override {
    auto k = zarn::eth::Generate();
    ASSERT_TRUE(k);
    key_ = std::move(*k);
    start();
  }

  // SIGKILL reaps any ledger still running; waitExit sets pid_ to -1 once it has reaped one, so a
  // process already stopped is not signalled again. On failure, the ledger's stderr file is
  // printed.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (HasFailure()) {
      std::ifstream err(dir_ + "/stderr");
      std::stringstream ss;
      ss << err.rdbuf();
      std::cerr << "zarn-devledger stderr:\n" << ss.str();
    }
  }

  void start() {
    int fds[2];
    // O_CLOEXEC on both ends; dup2 gives the child a stdout copy without the flag, and the parent
    // closes its write end so a read sees end of file if the child exits.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    const std::string errPath = dir_ + "/stderr";
    // The child's stderr goes to a file in the temp dir, which TearDown prints when a test failed.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string db = dir_ + "/ledger.db";
    // Port 0 lets the ledger pick a free port, which it reports on stdout.
    const char* argv[] = {ZARN_DEVLEDGER_BIN, "--db", db.c_str(), "--port", "0", nullptr};
    const int rc = ::posix_spawn(&pid_, ZARN_DEVLEDGER_BIN, &fa, nullptr,
                                 const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    ASSERT_EQ(rc, 0);

    // The first stdout line names the port.
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Reads until a newline arrives, the 20-second deadline passes, or the pipe reaches end of
    // file; each poll waits at most 100 ms.
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    // rfind(prefix, 0) == 0 is a starts-with check.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << "first line: " << line;
    port_ = std::stoi(line.substr(prefix.size()));
    ASSERT_GT(port_, 0);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Signs an envelope of the given type and sequence number with the test's key and the current
  // time, and returns its JSON text.
  std::string envelope(std::string_view type, std::int64_t seq,
                       const ordered_json& body = ordered_json::object()) {
    auto env = zarn::ledger::Sign(key_, type, seq, body, zarn::base::NowMillis());
    EXPECT_TRUE(env);
    auto text = zarn::ledger::EnvelopeJSON(*env);
    EXPECT_TRUE(text);
    return *text;
  }

  // Waits for the process to end; its exit status, or -1 when it is still running.
  int waitExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A process ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  zarn::testing::TempDir tmp_;
  // Binds to tmp_'s path; tmp_ is declared first, so it is built before this reference is taken.
  const std::string& dir_ = tmp_.path();
  pid_t pid_ = -1;
  int port_ = 0;
  zarn::eth::Key key_;
  // Shared by the requests of one test, so they can reuse one keep-alive connection.
  Curl curl_;
};

TEST_F(DevLedgerProcess, ServesBothBasePaths) {
  const std::string api = "/agent-ledger/api";
  const std::string agent = "/agents/" + key_.Address();
  // Before registration the bare path answers with the not-registered body, while the prefixed
  // path answers 404.
  EXPECT_EQ(curl_.get(url(agent)).body, R"({"ok":false,"error":"not registered"})");
  EXPECT_EQ(curl_.get(url(api + agent)).status, 404);

  Answer a = curl_.post(
      url("/register"),
      envelope("register", 1,
               {{"version", "0.5.0"}, {"platform", "linux"}, {"payout", key_.Address()}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");
  // before and after bracket the heartbeat, so the reported lastSeen must lie between them.
  const std::int64_t before = zarn::base::NowMillis();
  const std::string beat = envelope("heartbeat", 2, {{"code", "light"}, {"version", "0.5.0"}});
  EXPECT_EQ(curl_.post(url(api + "/heartbeat"), beat).status, 200);
  const std::int64_t after = zarn::base::NowMillis();

  for (const std::string& path : {agent, api + agent}) {
    a = curl_.get(url(path));
    ASSERT_EQ(a.status, 200) << path;
    const json s = a.doc().at("summary");
    EXPECT_EQ(s.at("agent"), key_.Address());
    EXPECT_EQ(s.at("online"), true);
    EXPECT_GE(s.at("lastSeen").get<std::int64_t>(), before);
    EXPECT_LE(s.at("lastSeen").get<std::int64_t>(), after);
    EXPECT_EQ(s.at("code"), "light");
    EXPECT_EQ(s.at("platform"), "linux");
    EXPECT_FALSE(s.contains("frozen"));
  }

  // Posting the same heartbeat again, sequence 2 once more, is refused with 409.
  a = curl_.post(url("/heartbeat"), beat);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.doc().at("ok"), false);
  // Sequence numbers rise from 3 to 6 across these calls; the freeze route with a heartbeat
  // envelope gets 400.
  EXPECT_EQ(curl_.post(url(api + "/ledger/spend"), envelope("spend", 3)).status, 200);
  EXPECT_EQ(curl_.post(url("/bind/x/revoke"), envelope("xrevoke", 4)).status, 200);
  EXPECT_EQ(curl_.post(url(api + "/freeze"), envelope("heartbeat", 5)).status, 400);
  // /spend under the prefix is 404, while /ledger/spend above was accepted.
  a = curl_.post(url(api + "/spend"), envelope("spend", 6));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.doc().at("ok"), false);
}

TEST_F(DevLedgerProcess, RefusesBodiesOverTheLimit) {
  // 65537 spaces, one byte over the limit.
  const std::string over(kLimit + 1, ' ');
  for (const bool chunked : {false, true}) {
    Curl fresh;  // the ledger closes a connection whose body it did not read
    const Answer a = fresh.post(url("/report"), over, chunked);
    EXPECT_EQ(a.status, 413) << (chunked ? "chunked" : "with length");
    EXPECT_EQ(a.doc().value("error", ""), "request too large");
  }
  // A refused body ends its connection with exactly one "Connection: close", whether or not
  // the client asked for it.
  for (const bool asked : {false, true}) {
    // Raw request with Content-Length 65537, with or without the client's own Connection: close.
    const std::string head =
        "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLimit + 1) +
        "\r\n" + (asked ? "Connection: close\r\n" : "") + "\r\n";
    const std::string reply = RawExchange(port_, head + over);
    std::size_t count = 0;
    // Counts every occurrence of the header in the reply.
    for (auto at = reply.find("Connection: close"); at != std::string::npos;
         at = reply.find("Connection: close", at + 1)) {
      ++count;
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    EXPECT_EQ(count, 1u) << reply;
  }
  // A body at the limit is read and judged on its content.
  const std::string at(kLimit, ' ');
  // 65536 spaces are within the limit but not valid JSON, so the answer is 400 rather than 413.
  EXPECT_EQ(curl_.post(url("/report"), at).status, 400);
  EXPECT_EQ(curl_.post(url("/report"), envelope("report", 1)).status, 200);
}

// Same fixture, run once per signal number given below.
class DevLedgerStop : public DevLedgerProcess, public ::testing::WithParamInterface<int> {};

TEST_P(DevLedgerStop, ExitsCleanlyWithAnIdleConnectionOpen) {
  // An idle keep-alive connection must not hold the stop up for long.
  ASSERT_EQ(curl_.get(url("/agents/" + key_.Address())).status, 404);
  const auto t0 = Clock::now();
  ASSERT_EQ(::kill(pid_, GetParam()), 0);
  EXPECT_EQ(waitExit(std::chrono::seconds(5)), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // Stores the stop time in the test's XML output.
  RecordProperty("stop_ms", static_cast<int>(ms));
  EXPECT_LT(ms, 3000) << "stopped after " << ms << " ms";
}

// Names the two instances SIGTERM and SIGINT.
INSTANTIATE_TEST_SUITE_P(Signals, DevLedgerStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
