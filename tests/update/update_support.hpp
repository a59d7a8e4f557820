// Shared pieces of the updater tests: a feed signer, manifests, archives made with tar, and a
// loopback HTTP server for feeds and packages.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/settings.hpp"
#include "support/feed_server.hpp"
#include "support/feed_signer.hpp"
#include "support/loopback.hpp"
#include "update/feed.hpp"
#include "zarn_test_paths.hpp"

namespace zarn::update::testing {

using nlohmann::ordered_json;

inline std::string PrimaryHost() { return std::string(settings::kLedgerPrimaryHost); }
inline std::string FallbackHost() { return std::string(settings::kLedgerFallbackHost); }

using zarn::testing::Signer;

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

// Runs /usr/bin/tar and fails the test when it does not succeed.
inline void Tar(const std::vector<std::string>& args) {
  base::RunOptions opts;
  opts.capture = true;
  auto run = base::RunProgram("/usr/bin/tar", args, opts);
  ASSERT_TRUE(run) << run.error().text;
  ASSERT_TRUE(run->ok()) << "tar: " << run->describe() << ": " << run->output;
}

// The path of the publisher's tool, built with the tests.
inline std::string ReleaseTool() { return ZARN_RELEASE_BIN; }

using zarn::testing::FeedServer;

// A loopback URL on which nothing listens: connections are refused at once.
inline std::string RefusedURL() {
  return "http://127.0.0.1:" + std::to_string(zarn::testing::ClosedLoopbackPort()) + "/latest.json";
}

}  // namespace zarn::update::testing
