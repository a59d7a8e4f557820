// The development ledger executable as a child process of a test, on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace zarn::testing {

class DevLedgerProcess {
 public:
  // Starts program with its database at db and waits until it listens.
  DevLedgerProcess(const std::string& program, const std::string& db)
      : child_(
            std::make_unique<Child>(program, std::vector<std::string>{"--db", db, "--port", "0"})) {
    if (!child_->waitForOutput("\n", std::chrono::seconds(10))) {
      ADD_FAILURE() << "the ledger did not start";
      return;
    }
    const std::string out = child_->out();
    const auto at = out.find("127.0.0.1:");
    if (at == std::string::npos) {
      ADD_FAILURE() << "the ledger printed no address: " << out;
      return;
    }
    port_ = std::stoi(out.substr(at + 10));
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace zarn::testing
