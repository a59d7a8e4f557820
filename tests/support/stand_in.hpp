// Stand-ins for system tools (nvidia-smi, lspci, systemctl, ...): small shell scripts in a
// directory of the test's own that record each call's arguments and answer from files beside
// them. A call is answered from the files for its first argument when they exist, else from
// the tool's general ones.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::testing {

class StandIns {
 public:
  // The scripts go into dir, which must exist.
  explicit StandIns(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  std::string path(std::string_view tool) const { return dir_ + "/" + std::string(tool); }

  // Installs the tool; it prints nothing and exits 0 until told otherwise.
  void install(std::string_view tool) const {
    write(path(tool), kScript);
    ::chmod(path(tool).c_str(), 0755);
  }
  // What the tool prints and its exit status, for calls whose first argument is firstArg (or
  // for every call when firstArg is empty).
  void answer(std::string_view tool, std::string_view output, int exitCode = 0,
              std::string_view firstArg = {}) const {
    write(file(tool, firstArg, "out"), output);
    write(file(tool, firstArg, "exit"), std::to_string(exitCode));
  }
  // The tool hangs after printing, with a child of its own holding the output open; it
  // writes the child's pid to <tool>.child.
  void hang(std::string_view tool) const { write(path(tool) + ".hang", ""); }
  // Shell code run (sourced) after each call is recorded and before the canned answer, with
  // the call's arguments in "$@" and the stand-ins' directory in $dir; it may answer and exit
  // itself. For tools that must act, not only answer (a service manager starting programs).
  void behave(std::string_view tool, std::string_view shell) const {
    write(path(tool) + ".sh", shell);
  }

  // The argument lists of every call so far.
  std::vector<std::vector<std::string>> calls(std::string_view tool) const {
    std::ifstream in(path(tool) + ".calls");
    std::vector<std::vector<std::string>> out(1);
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

 private:
  static constexpr std::string_view kScript = R"(#!/bin/sh
dir=$(dirname "$0"); tool=$(basename "$0")
{ for a in "$@"; do printf '%s\n' "$a"; done; printf -- '--\n'; } >> "$dir/$tool.calls"
[ -f "$dir/$tool.sh" ] && . "$dir/$tool.sh"
key=$(printf '%s' "$1" | tr -c 'A-Za-z0-9' '_')
base="$dir/$tool"
[ -n "$1" ] && [ -f "$dir/$tool.$key.exit" ] && base="$dir/$tool.$key"
[ -f "$base.out" ] && cat "$base.out"
if [ -f "$dir/$tool.hang" ]; then
  sleep 1000 & echo $! > "$dir/$tool.child"; wait
fi
code=0
[ -f "$base.exit" ] && code=$(cat "$base.exit")
exit "$code"
)";

  // The key of a first argument, as the script computes it.
  std::string file(std::string_view tool, std::string_view firstArg, std::string_view kind) const {
    std::string name = path(tool);
    if (!firstArg.empty()) {
      name += '.';
      for (char c : firstArg) {
        const bool alnum =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        name += alnum ? c : '_';
      }
    }
    return name + "." + std::string(kind);
  }
  static void write(const std::string& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << p;
  }

  std::string dir_;
};

}  // namespace zarn::testing
