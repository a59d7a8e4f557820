// zarn-devledger: a ledger for development and tests on one machine. It accepts the signed
// envelopes that zarn-agent posts, checks them as the production ledger does (signature,
// chain, type, increasing seq), keeps them in SQLite and answers agent lookups.
//
//   zarn-devledger --db FILE [--port N]
//
// Listens on 127.0.0.1 only; --port 0 (the default) takes any free port. The chosen port is
// printed as "listening on 127.0.0.1:PORT". SIGINT or SIGTERM stops it with exit code 0.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/signals.hpp"
#include "ledger.hpp"
#include "ledger_store.hpp"
#include "server.hpp"

namespace {

constexpr const char* kUsage = "usage: zarn-devledger --db FILE [--port N]\n";

struct Options {
  std::string db;
  int port = 0;
};

int Usage(const std::string& problem) {
  std::fprintf(stderr, "zarn-devledger: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

bool ParsePort(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  port = v;
  return true;
}

// Accepts "--name value" and "--name=value". Returns 0 when parsed, else an exit code.
int Parse(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    std::string_view name = arg;
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    if (name != "--db" && name != "--port") return Usage("unknown argument " + std::string(arg));
    if (!hasValue) {
      if (i + 1 >= argc) return Usage(std::string(name) + " needs a value");
      value = argv[++i];
    }
    if (name == "--db") {
      opt.db = std::string(value);
    } else if (!ParsePort(value, opt.port)) {
      return Usage("bad port " + std::string(value));
    }
  }
  if (opt.db.empty()) return Usage("--db is required");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (const int rc = Parse(argc, argv, opt); rc != 0) return rc < 0 ? 0 : rc;

  auto store = zarn::devledger::Store::Open(opt.db);
  if (!store) {
    std::fprintf(stderr, "zarn-devledger: %s\n", store.error().text.c_str());
    return 1;
  }
  zarn::devledger::Ledger ledger(std::move(*store));

  zarn::Context ctx;
  // Before any thread starts, so that every thread keeps SIGINT and SIGTERM blocked.
  zarn::base::ScopedSignalCancel signals(ctx);
  auto served = zarn::devledger::Serve(ledger, opt.port, ctx, [](int port) {
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
  });
  if (!served) {
    std::fprintf(stderr, "zarn-devledger: %s\n", served.error().text.c_str());
    return 1;
  }
  return 0;
}
