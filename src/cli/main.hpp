// The command-line entry point: global options, language choice and dispatch.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zarn::cli {

// Runs one command and returns the process exit code. args excludes the program name.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zarn::cli
