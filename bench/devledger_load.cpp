// Load figure for zarn-devledger: starts the executable on a scratch database, has N agents
// (one thread and one keep-alive connection each) post pre-signed heartbeats as fast as the
// ledger answers, and prints the accepted heartbeats per second.
//
//   devledger_load [--ledger PATH] [--agents 8] [--requests 2000]
//
// Exit code 1 when any heartbeat was refused or the ledger did not start. Signing happens
// before the clock starts, so the figure is the ledger's, not the clients'.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "eth/key.hpp"
#include "ledger/envelope.hpp"

// Passed to posix_spawn so the ledger inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string ledger = ZARN_DEVLEDGER_BIN;
  int agents = 8;
  int requests = 2000;
};

// curl write callback that reports every byte as consumed, so response bodies are dropped without
// the transfer being aborted.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Posts each body on one keep-alive connection; returns how many got 200.
int PostAll(const std::string& base, const std::vector<std::string>& bodies, std::size_t first) {
  CURL* h = curl_easy_init();
  // A failed handle counts as zero accepted, which the caller then sees as a refusal.
  if (h == nullptr) return 0;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Stops curl from using signals for its timeouts, which matters because several threads run
  // transfers at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  // Small requests go out at once instead of waiting on Nagle's algorithm on the keep-alive
  // connection.
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  int ok = 0;
  for (std::size_t i = first; i < bodies.size(); ++i) {
    // Body 0 is the registration; every later index is a heartbeat, so first == 1 skips
    // registration.
    const std::string url = base + (i == 0 ? "/register" : "/heartbeat");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // libcurl does not copy these fields, so bodies[i] must stay alive through the perform call;
    // the caller's vector guarantees that.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies[i].data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodies[i].size()));
    long status = 0;
    // status stays 0 when the transfer fails, so failures are counted as not accepted.
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) ++ok;
    if (first == 0) break;  // registration only
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return ok;
}

bool ParseArgs(int argc, char** argv, Options& o) {
  // Flags are read in name/value pairs; "--agents 4 --requests" gives argc 4, the trailing flag is
  // skipped, and the argc % 2 check rejects it.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--ledger") {
      o.ledger = value;
    } else if (name == "--agents") {
      o.agents = std::atoi(value);
    } else if (name == "--requests") {
      o.requests = std::atoi(value);
    } else {
      return false;
    }
  }
  // atoi returns 0 for non-numbers, so those values fail the positivity checks.
  return argc % 2 == 1 && o.agents > 0 && o.requests > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, opt)) {
    std::fprintf(stderr, "usage: devledger_load [--ledger PATH] [--agents N] [--requests N]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Pre-sign: register (seq 1) and the heartbeats (seq 2...) of every agent.
  std::vector<std::vector<std::string>> bodies(static_cast<std::size_t>(opt.agents));
  // One base time for all agents; each envelope is stamped now + seq, so timestamps rise with seq.
  const std::int64_t now = zarn::base::NowMillis();
  for (auto& list : bodies) {
    auto key = zarn::eth::Generate();
    if (!key) return 1;
    // Each agent gets requests + 1 bodies: with 2000 requests that is 2001, where index 0 is the
    // register.
    for (int seq = 1; seq <= opt.requests + 1; ++seq) {
      const auto type = seq == 1 ? "register" : "heartbeat";
      const nlohmann::ordered_json body =
          seq == 1 ? nlohmann::ordered_json{{"version", "0.5.0"}, {"platform", "linux"}}
                   : nlohmann::ordered_json{{"version", "0.5.0"}, {"code", "light"}};
      auto env = zarn::ledger::Sign(*key, type, seq, body, now + seq);
      if (!env) return 1;
      auto text = zarn::ledger::EnvelopeJSON(*env);
      if (!text) return 1;
      list.push_back(std::move(*text));
    }
  }

  char tmpl[] = "/tmp/devledger-load-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string db = dir + "/ledger.db";
  int fds[2];
  // Both ends are close-on-exec; only the dup2 onto stdout reaches the ledger, so the pipe closes
  // once this write end and the ledger's stdout are gone.
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  // Port 0 lets the ledger choose a port and report it on its first stdout line.
  const char* args[] = {opt.ledger.c_str(), "--db", db.c_str(), "--port", "0", nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, opt.ledger.c_str(), &fa, nullptr,
                                    const_cast<char* const*>(args), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string line;
  if (spawned == 0) {
    pollfd p{fds[0], POLLIN, 0};
    char buf[128];
    // Reads until a newline, end of file, or 20 s with no output.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) {
    std::fprintf(stderr, "devledger_load: the ledger did not start\n");
    if (pid > 0) ::kill(pid, SIGKILL);
    std::filesystem::remove_all(dir);
    return 1;
  }
  const std::string base = "http://" + line.substr(prefix.size(), line.find('\n') - prefix.size());

  int registered = 0;
  // Registration runs before the clock starts, so the timing covers heartbeats only.
  for (const auto& list : bodies) registered += PostAll(base, list, 0);

  std::atomic<int> accepted{0};
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (const auto& list : bodies) {
    // Each thread posts its own agent's list on its own connection; the atomic sums their counts.
    clients.emplace_back([&, &l = list] { accepted += PostAll(base, l, 1); });
  }
  for (auto& t : clients) t.join();
  // Covers the span from before the first thread starts to after the last one joins.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);

  const int total = opt.agents * opt.requests;
  std::printf("agents %d, heartbeats %d, accepted %d, %.3f s: %.0f accepted/s\n", opt.agents, total,
              accepted.load(), secs, accepted.load() / secs);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!clean) std::fprintf(stderr, "devledger_load: the ledger did not stop cleanly\n");
  // Success requires every agent registered, all agents × requests heartbeats accepted, and a zero
  // exit from the ledger.
  return registered == opt.agents && accepted == total && clean ? 0 : 1;
}
