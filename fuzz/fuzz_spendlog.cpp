// The spend log is read at every approval from a file the service account can write: decode
// arbitrary bytes, and what decodes must write back to a log that reads the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "wallet/spendlog.hpp"

using namespace zarn::wallet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto log = DecodeSpendLog(text);
  if (!log) return 0;
  auto again = DecodeSpendLog(EncodeSpendLog(*log));
  if (!again || again->V != log->V || again->Entries.size() != log->Entries.size()) std::abort();
  for (std::size_t i = 0; i < log->Entries.size(); ++i) {
    // Texts keep their valid UTF-8 exactly.
    if (again->Entries[i] != log->Entries[i]) std::abort();
  }
  const Time now = *zarn::base::ParseRFC3339("2025-03-04T10:00:00Z");
  const Atomic total = window(*log, now);
  if (window(*again, now) != total) std::abort();

  // A rewrite that keeps the text of the unchanged entries reads back as the changed log.
  detail::LogText where;
  auto located = detail::DecodeSpendLog(text, &where);
  if (!located || located->Entries != log->Entries) std::abort();
  const std::int64_t oldV = located->V;
  if (!located->Entries.empty()) {
    located->Entries[size % located->Entries.size()].Tx = "0xfuzz";
  }
  reservePending(*located, "0011223344556677", "1", now);
  if (window(*located, now) < total) std::abort();
  located->V = 1;
  const auto plan = detail::PlanRewrite(text, oldV, where, *located);
  if (plan.keep > text.size()) std::abort();
  const std::string fresh = std::string(text.substr(0, plan.keep)) + plan.tail;
  auto rewritten = DecodeSpendLog(fresh);
  if (!rewritten || rewritten->Entries != located->Entries || rewritten->V != 1) std::abort();
  return 0;
}
