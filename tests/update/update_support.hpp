// Shared pieces of the updater tests: a feed signer, manifests, archives made with tar, and a
// loopback HTTP server for feeds and packages.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "base/process.hpp"
#include "base/settings.hpp"
#include "support/loopback.hpp"
#include "update/feed.hpp"

namespace zarn::update::testing {

using nlohmann::ordered_json;

inline std::string PrimaryHost() { return std::string(settings::kLedgerPrimaryHost); }
inline std::string FallbackHost() { return std::string(settings::kLedgerFallbackHost); }

// An Ed25519 key pair of the test's own, signing what Verify checks.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1) {
      ADD_FAILURE() << "cannot make an Ed25519 key";
      return;
    }
    public_ = base::Base64Encode({raw, len});
  }

  const std::string& publicKey() const { return public_; }

  // Raw signature over bytes, as base64.
  std::string signBytes(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1) {
      ADD_FAILURE() << "signing failed";
      return {};
    }
    return base::Base64Encode({sig, len});
  }

  // The document's text with a "signature" over its canonical form added.
  std::string sign(ordered_json doc) const {
    doc.erase("signature");
    auto parsed = ParseManifest(doc.dump());
    EXPECT_TRUE(parsed) << doc.dump();
    if (!parsed) return {};
    auto canonical = CanonicalManifest(*parsed);
    EXPECT_TRUE(canonical);
    if (!canonical) return {};
    doc["signature"] = signBytes(*canonical);
    return doc.dump(2);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string public_;
};

inline std::string PackageURL(std::string_view version = "0.6.0") {
  return "https://" + PrimaryHost() + "/downloads/zarn-agent-" + std::string(version) + ".tar.gz";
}

// A manifest that passes every field rule, describing `package`.
inline ordered_json GoodManifest(std::string_view package, std::string_view version = "0.6.0") {
  ordered_json doc = ordered_json::object();
  doc["version"] = std::string(version);
  doc["url"] = PackageURL(version);
  doc["sha256"] = SumHex(package);
  doc["size"] = package.size();
  doc["arch"] = "amd64";
  return doc;
}

// A small stand-in executable: ELF magic and a recognisable body.
inline std::string FakeELF(std::string_view tag, std::size_t size = 4096) {
  std::string out =
      "\x7f"
      "ELF";
  out += tag;
  while (out.size() < size) out.push_back(static_cast<char>('a' + out.size() % 26));
  return out;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Runs tar (from PATH) and fails the test when it does not succeed.
inline void Tar(const std::vector<std::string>& args) {
  base::RunOptions opts;
  opts.capture = true;
  auto run = base::RunProgram("tar", args, opts);
  ASSERT_TRUE(run) << run.error().text;
  ASSERT_TRUE(run->ok()) << "tar: " << run->describe() << ": " << run->output;
}

// The path of the publisher's tool, built with the tests.
inline std::string ReleaseTool() { return ZARN_RELEASE_BIN; }

// A loopback HTTP server answering GETs from a table of paths; it records the headers of every
// request. A path may be set to hang until the server goes away.
class FeedServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;
  };

  FeedServer() {
    srv_.set_keep_alive_timeout(1);
    srv_.set_read_timeout(1);
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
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
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FeedServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }

  void set(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = std::move(reply);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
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
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  std::vector<httplib::Headers> seen_;
  std::vector<std::string> paths_;
};

// A loopback URL on which nothing listens: connections are refused at once.
inline std::string RefusedURL() {
  return "http://127.0.0.1:" + std::to_string(zarn::testing::ClosedLoopbackPort()) + "/latest.json";
}

}  // namespace zarn::update::testing
