// A process's memory as its core dump would hold it, read through /proc: the mappings of
// /proc/PID/smaps with their flags, and the bytes of those the kernel would write.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::testing {

struct Mapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string perms;               // "rw-p"
  std::string name;                // path, "[heap]", "[stack]", or empty
  std::vector<std::string> flags;  // VmFlags: "rd", "wr", "dd" (left out of core dumps), "lo"
  std::size_t rssKiB = 0;
  std::size_t swapKiB = 0;

  bool has(std::string_view flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  }
  bool contains(const void* p) const {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return a >= begin && a < end;
  }
};

inline std::vector<Mapping> ReadMappings(const std::string& pid = "self") {
  std::vector<Mapping> out;
  std::ifstream in("/proc/" + pid + "/smaps");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    const auto dash = line.find('-');
    // A mapping's first line starts with its range: "7f12...-7f13... rw-p ...".
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon) &&
        line.find(' ') > dash) {
      Mapping m;
      std::istringstream fields(line);
      std::string range, offset, dev, inode;
      fields >> range >> m.perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, m.name);
      m.begin = std::stoull(range.substr(0, dash), nullptr, 16);
      m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
      out.push_back(std::move(m));
      continue;
    }
    if (out.empty() || colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    std::istringstream value(line.substr(colon + 1));
    if (key == "VmFlags") {
      for (std::string f; value >> f;) out.back().flags.push_back(f);
    } else if (key == "Rss") {
      value >> out.back().rssKiB;
    } else if (key == "Swap") {
      value >> out.back().swapKiB;
    }
  }
  return out;
}

inline const Mapping* MappingOf(const std::vector<Mapping>& maps, const void* p) {
  for (const auto& m : maps) {
    if (m.contains(p)) return &m;
  }
  return nullptr;
}

// Calls visit(mapping, offset, bytes) for the memory a core dump of pid would hold: every
// readable mapping except those marked "dd", as the kernel leaves those out. Mappings with no
// page in memory or swap hold nothing the process wrote and are passed over, and so are
// ranges /proc/PID/mem refuses ([vvar]). Consecutive pieces of one mapping overlap by
// `overlap` bytes, so that a needle across a piece boundary is still seen whole. Needs
// ptrace access to pid (root). Returns the number of bytes read, or -1 when mem cannot be
// opened.
inline long long VisitDumpableMemory(
    const std::string& pid, std::size_t overlap,
    const std::function<void(const Mapping&, std::size_t, std::string_view)>& visit) {
  const int fd = ::open(("/proc/" + pid + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long long total = 0;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string buf(kPiece + overlap, '\0');
  for (const Mapping& m : ReadMappings(pid)) {
    if (m.perms.empty() || m.perms[0] != 'r' || m.has("dd")) continue;
    if (m.rssKiB == 0 && m.swapKiB == 0) continue;
    for (std::uintptr_t at = m.begin; at < m.end;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uintptr_t>(kPiece + overlap, m.end - at));
      const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      total += n;
      visit(m, at - m.begin, std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) < want) break;
      if (at + want >= m.end) break;
      at += kPiece;
    }
  }
  ::close(fd);
  return total;
}

}  // namespace zarn::testing
