// Where a test kills a command with the fault injector (preload.c): the units of a clean run
// worth killing at, read from its marks, and an even sample of the others.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace zarn::testing::faults {

// The points of a run of `units` units to kill at: every marked unit, and `samples` others
// evenly spaced (ZARN_FAULT_SAMPLES sets how many, for a longer search).
inline std::vector<long long> Points(long long units, const std::set<long long>& marks,
                                     std::size_t samples) {
  if (const char* more = std::getenv("ZARN_FAULT_SAMPLES"); more != nullptr && *more != '\0') {
    samples = std::strtoull(more, nullptr, 10);
  }
  std::set<long long> out;
  for (long long m : marks) {
    if (m < units) out.insert(m);
  }
  const long long step = std::max<long long>(1, units / static_cast<long long>(samples + 1));
  for (long long k = step / 2; k < units; k += step) out.insert(k);
  return {out.begin(), out.end()};
}

// The units a run marked (ZARN_FAULT_MARKS), one a line.
inline std::set<long long> ReadMarks(const std::string& path) {
  std::set<long long> out;
  std::ifstream in(path);
  for (long long m; in >> m;) out.insert(m);
  return out;
}

}  // namespace zarn::testing::faults
