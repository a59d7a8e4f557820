// The spend log is read at every approval, and a damaged or cut-short file must be refused: decode
// arbitrary bytes, and what decodes must write back to a log that reads the same; a move to the
// archive, recorded or cut short, must finish to the same log, and so must a rewrite cut short.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "wallet/spendlog.hpp"

using namespace zarn::wallet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A shift or a rewrite cut short is finished from what the file holds, whatever that is.
  if (!text.empty() && text[0] == detail::kMoveMark) (void)detail::RecoverShift(text);
  if (!text.empty() && text[0] == detail::kJournalMark) (void)detail::RecoverRewrite(text);
  auto log = DecodeSpendLog(text);
  if (!log) return 0;
  auto again = DecodeSpendLog(EncodeSpendLog(*log));
  if (!again || again->V != log->V || again->Archived != log->Archived ||
      again->Entries.size() != log->Entries.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < log->Entries.size(); ++i) {
    // Texts keep their valid UTF-8 exactly.
    if (again->Entries[i] != log->Entries[i]) std::abort();
  }
  const Time now = *zarn::base::ParseRFC3339("2025-03-04T10:00:00Z");
  const Atomic total = window(*log, now);
  if (window(*again, now) != total) std::abort();

  // A move to the archive, the one the text records or else the one due three days on, finishes
  // to the log without its leading entries; a shift cut short anywhere comes back to that log.
  {
    detail::LogText at;
    auto recorded = detail::DecodeSpendLog(text, &at);
    std::string withRecord(text);
    if (recorded && !at.move) {
      const auto move = detail::PlanMove(text, at, *recorded, now + std::chrono::hours(72));
      if (move) {
        withRecord = std::string(text.substr(0, at.entries.back().end)) +
                     detail::RecordTail(recorded->Archived, *move);
        recorded = detail::DecodeSpendLog(withRecord, &at);
        if (!recorded || at.move != move || recorded->Entries != log->Entries) std::abort();
      }
    }
    if (!recorded) std::abort();
    if (at.move) {
      if (auto fresh = detail::MovedText(withRecord, at, *recorded)) {
        auto moved = DecodeSpendLog(*fresh);
        const auto m = static_cast<std::ptrdiff_t>(at.move->entries);
        if (!moved || moved->Archived != recorded->Archived + at.move->entries ||
            moved->Entries.size() != recorded->Entries.size() - static_cast<std::size_t>(m) ||
            !std::equal(moved->Entries.begin(), moved->Entries.end(),
                        recorded->Entries.begin() + m)) {
          std::abort();
        }
        for (const std::size_t x : {std::size_t{1}, fresh->size() / 2 + 1, fresh->size()}) {
          const std::string cut =
              detail::kMoveMark + fresh->substr(1, x - 1) + withRecord.substr(x);
          auto back = detail::RecoverShift(cut);
          if (!back || *back != *fresh) std::abort();
        }
      }
    }
  }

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

  // That rewrite cut short: before its journal was whole it reads as the old log, after as the
  // new one, also part way through the copy and once cut to the new length.
  if (!text.empty() && (plan.keep == 0 || text[0] == '{')) {
    std::string marked(text);
    marked[0] = detail::kJournalMark;
    const std::string record = detail::JournalRecord(plan.keep, plan.tail);
    const std::size_t journal = std::max(text.size(), fresh.size());
    const auto expect = [&](const std::string& state, const std::vector<spendEntry>& entries) {
      auto back = detail::RecoverRewrite(state);
      if (!back) std::abort();
      auto read = DecodeSpendLog(*back);
      if (!read || read->Entries != entries) std::abort();
    };
    std::string gap = marked;
    gap.resize(journal, '\0');
    expect(gap + record.substr(0, size % record.size()), log->Entries);
    std::string copying = gap;
    const std::size_t upTo = std::max<std::size_t>(plan.keep, 1) + size % (plan.tail.size() + 1);
    for (std::size_t i = std::max<std::size_t>(plan.keep, 1); i < upTo && i < fresh.size(); ++i) {
      copying[i] = fresh[i];
    }
    expect(copying + record, located->Entries);
    if (fresh[0] == '{') expect(detail::kJournalMark + fresh.substr(1), located->Entries);
  }
  return 0;
}
