// Running other programs: an argument list handed to the program as it is (no shell, so
// patterns and quotes reach it unexpanded), standard input from /dev/null, and the output
// either discarded or captured with standard output and standard error in one stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zarn::base {

struct RunOptions {
  // Capture standard output and standard error together; otherwise both go to /dev/null.
  bool capture = false;
  // Captured bytes beyond this are read and dropped, so a chatty child never blocks.
  std::size_t maxOutput = 4u << 20;
  // When set, the child runs in a process group of its own, and once the context is done
  // (cancelled or past its deadline) the whole group is killed and the run fails with the
  // context's error: a hung program, or one whose children hold its output open, cannot hold
  // the caller.
  const Context* ctx = nullptr;
};

struct RunResult {
  int exitCode = -1;  // the exit status, or -1 when the child was killed by a signal
  int signal = 0;     // the terminating signal, or 0
  std::string output;

  bool ok() const { return exitCode == 0; }
  // "exit status 3" or "signal: killed"; empty when ok().
  std::string describe() const;
};

// Starts the program at the absolute path `program` with `args` after it and waits for it to
// end, the child starting with no signal blocked. Only a failure to start it is an error; the
// exit status is in the result. Nothing is looked up on PATH: a name that is not an absolute
// path, like a missing program, gives ErrorCode::kNotFound (find it with FindProgram first).
Result<RunResult> RunProgram(std::string_view program, const std::vector<std::string>& args,
                             const RunOptions& opts = {});

// The absolute path of the executable regular file `name` in the first of `dirs` that holds
// one, or nothing. Empty and relative entries are skipped (a program run as root must not be
// found in whatever the current directory is); a name holding a slash is never looked up.
std::optional<std::string> FindProgram(std::string_view name, const std::vector<std::string>& dirs);
// The directories of the PATH environment variable, in order.
std::vector<std::string> SearchPath();
// Where the programs that run as root (systemctl, the graphics tools) are found: the
// deployment's directories, by default /usr/sbin, /usr/bin, /sbin and /bin. Never PATH, which
// whoever started the process chose.
std::vector<std::string> SystemProgramDirs();

}  // namespace zarn::base
