// Command handlers, one family per file.
#pragma once

#include "agent/service.hpp"
#include "cli/shared.hpp"

namespace zarn::cli {

int cmdInit(const Invocation& inv);
int cmdList(const Invocation& inv);
int cmdLogs(const Invocation& inv);
int cmdRun(const Invocation& inv);
int cmdStatus(const Invocation& inv);
int cmdWallet(const Invocation& inv);
int cmdPay(const Invocation& inv);
int cmdServePaywall(const Invocation& inv);
int cmdERC8004(const Invocation& inv);
int cmdUpgrade(const Invocation& inv);

// Makes the service register the agent's ERC-8004 identity once it has started, logging the
// outcome in one line.
void installERC8004Hook(agent::Service& svc);

}  // namespace zarn::cli
