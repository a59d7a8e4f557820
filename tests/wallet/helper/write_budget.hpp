// The helper's write budget (write_budget.cpp).
#pragma once

namespace zarn::testing {

// From now on the process dies (SIGKILL) at the unit after the first units it writes (a byte
// written or a file cut is one unit); a negative budget never kills. With trace, every write
// and cut is told on standard error as "op FIRST END KIND FILE OFFSET", its units being
// [FIRST, END).
void SetWriteBudget(long long units, bool trace);
long long WriteUnitsSpent();

}  // namespace zarn::testing
