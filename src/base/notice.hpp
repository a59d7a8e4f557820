// Notices: one line for the operator about something done on the way (a wallet moved into
// custody, a key found exposed, a payment the ledger refused for good). The command layer
// prints them on standard error; without a sink they are dropped.
#pragma once

#include <functional>
#include <string_view>

namespace zarn::base {

using NoticeSink = std::function<void(std::string_view line)>;
void SetNoticeSink(NoticeSink sink);
void Notice(std::string_view line);

}  // namespace zarn::base
