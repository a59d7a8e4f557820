// Command handlers, one family per file.
#pragma once

#include "cli/shared.hpp"

namespace zarn::cli {

int cmdInit(const Invocation& inv);
int cmdList(const Invocation& inv);
int cmdLogs(const Invocation& inv);
int cmdRun(const Invocation& inv);
int cmdStatus(const Invocation& inv);
int cmdWallet(const Invocation& inv);

}  // namespace zarn::cli
