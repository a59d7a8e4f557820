// A loopback HTTP server for end-to-end tests: answers POSTs from a script and records what
// arrived and when; GETs get one fixed answer (404 unless set).
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::testing {

class ScriptServer {
 public:
  struct Hit {
    std::string path;
    std::string body;
    std::chrono::steady_clock::time_point at;
  };

  // Registers both handlers, binds a free loopback port and starts listening on thread_, then
  // waits until the server runs, so base() and requests work as soon as the constructor returns.
  ScriptServer() {
    // Idle keep-alive connections and stalled reads end after one second.
    server_.set_keep_alive_timeout(1);
    server_.set_read_timeout(1);
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      // Each POST is recorded under mu_ before its answer is chosen, so hits() includes a request
      // by the time its response is sent.
      hits_.push_back({req.path, req.body, std::chrono::steady_clock::now()});
      int status = defaultStatus_;
      std::string body = defaultBody_;
      // Queued script_ entries answer POSTs in arrival order, each used once; with none queued,
      // the always() answer is used.
      if (!script_.empty()) {
        std::tie(status, body) = script_.front();
        script_.pop_front();
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      gets_.push_back(req.path);
      res.status = getStatus_;
      res.set_content(getBody_, "application/json");
    });
    // port_ is the port bound here, which base() reports.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() must come first: it ends listen_after_bind() on thread_, which join() would otherwise
  // wait for forever.
  ~ScriptServer() {
    server_.stop();
    thread_.join();
  }

  void always(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    defaultStatus_ = status;
    defaultBody_ = std::move(body);
  }
  void onGet(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    getStatus_ = status;
    getBody_ = std::move(body);
  }
  // Returns a copy, so the caller reads it without holding mu_.
  std::vector<std::string> gets() {
    std::lock_guard<std::mutex> lock(mu_);
    return gets_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Hit> hits() {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_;
  }
  // Waits until at least n requests arrived.
  bool waitForHits(std::size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Checks every 10 ms; each check takes mu_ only briefly, so handlers are not blocked while
    // this waits.
    while (std::chrono::steady_clock::now() < end) {
      if (hits().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Hit> hits_;
  std::deque<std::pair<int, std::string>> script_;
  int defaultStatus_ = 200;
  std::string defaultBody_ = R"({"ok":true})";
  std::vector<std::string> gets_;
  int getStatus_ = 404;
  std::string getBody_ = R"({"ok":false,"error":"not registered"})";
};

}  // namespace zarn::testing
