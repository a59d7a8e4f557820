// Leaving root for good: a server opens what only root may open, then becomes an unprivileged
// account before it reads a byte from the network.
#pragma once

#include "base/dir.hpp"
#include "base/error.hpp"

namespace zarn::base {

// Becomes `to` for the rest of the process (every thread): supplementary groups, then group,
// then user, real, effective and saved alike; no later exec gains privileges. Checks that root
// cannot be taken back. A target of uid 0 is refused.
Status DropPrivileges(const Owner& to);

// True when any of the real, effective or saved user ids is 0.
bool HoldsRoot();

}  // namespace zarn::base
