// A loopback HTTP or HTTPS server answering GETs from a table of paths (release feeds and
// packages); it records the path and headers of every request. A path may be set to hang
// until the server goes away. Needs cpp-httplib compiled with its pkg-config flags.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zarn::testing {

class FeedServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;
  };
  // PEM files of the server's certificate and key.
  struct TLS {
    std::string cert;
    std::string key;
  };

  // Plain HTTP on a free port.
  FeedServer() : FeedServer(0, std::nullopt) {}
  // On the given port (0: a free one); with tls, HTTPS.
  FeedServer(int port, std::optional<TLS> tls) : tls_(tls.has_value()) {
    if (tls) {
      srv_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
    } else {
      srv_ = std::make_unique<httplib::Server>();
    }
    if (!srv_->is_valid()) {
      ADD_FAILURE() << "cannot set up the feed server (certificate files?)";
      return;
    }
    srv_->set_keep_alive_timeout(1);
    srv_->set_read_timeout(1);
    srv_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::unique_lock<std::mutex> lock(mu_);
        seen_.push_back(req.headers);
        paths_.push_back(req.path);
        auto it = replies_.find(req.path);
        if (it == replies_.end()) {
          res.status = 404;
          return;
        }
        reply = it->second;
        if (reply.hang) {
          cv_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_; });
          res.status = 503;
          return;
        }
      }
      res.status = reply.status;
      res.set_content(reply.body, "application/octet-stream");
    });
    if (port == 0) {
      port_ = srv_->bind_to_any_port("127.0.0.1");
    } else if (srv_->bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    if (port_ <= 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port;
      port_ = 0;
      return;
    }
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FeedServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      srv_->stop();
      thread_.join();
    }
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  bool listening() const { return port_ > 0; }
  void set(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = std::move(reply);
  }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<httplib::Headers> headers() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  bool tls_ = false;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  std::vector<httplib::Headers> seen_;
  std::vector<std::string> paths_;
};

}  // namespace zarn::testing
