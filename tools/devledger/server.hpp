// The HTTP front of the development ledger.
#pragma once

#include <functional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ledger.hpp"

namespace zarn::devledger {

// Serves ledger on 127.0.0.1:port (0: any free port) until ctx is cancelled, then stops
// accepting, lets requests in flight finish and returns. onListening gets the port once
// connections are being accepted.
Status Serve(Ledger& ledger, int port, const Context& ctx,
             const std::function<void(int port)>& onListening);

}  // namespace zarn::devledger
