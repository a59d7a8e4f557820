// Allowlist entries typed by operators and resource URLs from payment servers: cleanDomain
// and domainAllowed on arbitrary text. The input is an entry, a line feed, then a URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wallet/amounts.hpp"

using namespace zarn::wallet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view entry = text.substr(0, nl);
  const std::string_view url = nl == std::string_view::npos ? "" : text.substr(nl + 1);

  auto clean = cleanDomain(entry);
  std::vector<std::string> list = {std::string(entry)};
  if (clean) {
    // A cleaned entry is a bare lower-case host: no scheme, path or blank left.
    if (clean->empty() || clean->find_first_of(" \t/") != std::string::npos) std::abort();
    for (const char c : *clean) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    list.push_back(*clean);
  } else if (clean.error().text != "domain") {
    std::abort();
  }
  const bool allowed = domainAllowed(list, url);
  // An empty list never allows by itself, and a match survives adding entries.
  if (domainAllowed({}, url)) std::abort();
  list.push_back("*.example.com");
  if (allowed && !domainAllowed(list, url)) std::abort();
  return 0;
}
