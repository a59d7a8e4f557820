// The option parser and argument hoisting over arbitrary argument lists: arguments are the
// input split at NUL bytes. Parsing must never crash, and what it leaves must be the tail of
// what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/flags.hpp"
#include "cli/shared.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }

  std::string name, ledger;
  bool dry = false;
  std::vector<std::string> allow;
  zarn::cli::FlagSet flags;
  flags.String("name", &name);
  flags.String("ledger", &ledger);
  flags.Bool("dry-run", &dry);
  flags.StringList("allow-domain", &allow);
  flags.StopAt("--version");

  auto check = [&](const std::vector<std::string>& in) {
    const auto parsed = flags.Parse(in);
    if (parsed.rest.size() > in.size()) std::abort();
    for (std::size_t i = 0; i < parsed.rest.size(); ++i) {
      if (parsed.rest[i] != in[in.size() - parsed.rest.size() + i]) std::abort();
    }
    for (const auto& v : allow) {
      if (v.empty()) std::abort();  // blank list values are refused, never stored
    }
  };
  check(args);
  const auto hoisted =
      zarn::cli::hoistPositionals(args, {"name", "bot", "max", "ledger", "passphrase-file"});
  if (hoisted.size() > args.size()) std::abort();
  check(hoisted);
  return 0;
}
