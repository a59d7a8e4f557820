#include "wallet/spendlog.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "ledger/canonical.hpp"

namespace zarn::wallet {
namespace {

// Unknown members may hold nested values; nothing the log itself needs is deeper than this.
constexpr int kMaxDepth = 32;

// A strict reader of the one JSON shape of the log. The log of a busy wallet holds hundreds of
// thousands of entries and is read at every approval, so it is read in one pass without
// building a document tree.
class Reader {
 public:
  Reader(std::string_view text, detail::LogText* where) : s_(text), where_(where) {}

  Result<spendLog> log() {
    auto out = leading();
    if (!out) return out;
    space();
    if (i_ != s_.size()) return Fail(error("unexpected text after the log"));
    return out;
  }

  // The log the text begins with, whatever follows it; end() is then one past its last byte.
  Result<spendLog> leading() {
    spendLog out;
    bool sawEntries = false;
    if (!object([&](std::string_view key) {
          if (key == "v") {
            if (sawEntries && where_) where_->reencode = true;
            return integer(out.V, "v");
          }
          if (key == "entries") {
            sawEntries = true;
            return entries(out.Entries);
          }
          if (key == "archived" || key == "archiving") {
            // The tail of a rewrite writes these again.
            if (!sawEntries && where_) where_->reencode = true;
            return key == "archived" ? count(out.Archived, "archived") : move();
          }
          return skip(1);
        })) {
      return Fail(error());
    }
    return out;
  }
  std::size_t end() const { return i_; }

 private:
  std::string error(std::string_view what = {}) {
    if (!what.empty() && err_.empty()) err_ = std::string(what);
    if (err_.empty()) err_ = "not valid JSON";
    return err_ + " at byte " + std::to_string(i_);
  }
  bool fail(std::string_view what) {
    if (err_.empty()) err_ = std::string(what);
    return false;
  }

  void space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }
  bool peek(char c) {
    space();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return fail("not valid JSON");
    i_ += w.size();
    return true;
  }
  bool null() {
    if (!peek('n')) return false;
    return word("null");
  }

  // An object whose members are handed to member(key); each call reads the value.
  template <class F>
  bool object(F&& member) {
    if (!take('{')) return fail("not a JSON object");
    if (take('}')) return true;
    std::string key;
    do {
      space();
      if (!string(key)) return fail("not valid JSON");
      if (!take(':')) return fail("not valid JSON");
      if (!member(std::string_view(key))) return false;
    } while (take(','));
    if (!take('}')) return fail("not valid JSON");
    return true;
  }

  bool entries(std::vector<spendEntry>& out) {
    out.clear();  // a repeated member replaces the earlier one
    if (where_) where_->entries.clear();
    if (null()) return true;
    if (!take('[')) return fail("entries is not a list");
    if (take(']')) return true;
    do {
      spendEntry e;
      space();
      detail::EntryText at;
      at.start = static_cast<std::uint32_t>(i_);
      if (!null() && !entry(e, at)) return false;
      at.end = static_cast<std::uint32_t>(i_);
      out.push_back(std::move(e));
      if (where_) where_->entries.push_back(at);
    } while (take(','));
    if (!take(']')) return fail("not valid JSON");
    return true;
  }

  bool entry(spendEntry& e, detail::EntryText& at) {
    if (!peek('{')) return fail("an entry is not an object");
    return object([&](std::string_view key) {
      const int f = detail::FieldIndex(key);
      if (f < 0) return skip(2);
      std::string& field = detail::Field(e, f);
      detail::FieldText& ref = at.fields[static_cast<std::size_t>(f)];
      field.clear();
      ref = {};
      if (null()) return true;
      space();
      if (!peek('"')) return fail(std::string(key) + " is not a text");
      const std::size_t from = i_ + 1;
      escaped_ = false;
      if (!string(field)) return false;
      // The decoded text stands in the file as it is unless an escape changed it.
      if (escaped_) {
        ref.len = detail::FieldText::kEscaped;
      } else {
        ref.off = static_cast<std::uint32_t>(from);
        ref.len = static_cast<std::uint32_t>(field.size());
      }
      return true;
    });
  }

  bool count(std::uint64_t& out, std::string_view name) {
    std::int64_t v = 0;
    if (!integer(v, name)) return false;
    if (v < 0) return fail(std::string(name) + " is not a count");
    out = static_cast<std::uint64_t>(v);
    return true;
  }

  // The record of a move in progress: all three counts, or null for none.
  bool move() {
    if (where_) where_->move.reset();
    if (null()) return true;
    detail::Move m;
    int seen = 0;
    if (!peek('{')) return fail("archiving is not an object");
    if (!object([&](std::string_view key) {
          std::uint64_t* field = key == "archiveSize" ? &m.archiveSize
                                 : key == "entries"   ? &m.entries
                                 : key == "keptFrom"  ? &m.keptFrom
                                                      : nullptr;
          if (field == nullptr) return skip(2);
          seen |= field == &m.archiveSize ? 1 : field == &m.entries ? 2 : 4;
          return count(*field, key);
        })) {
      return false;
    }
    if (seen != 7) return fail("archiving lacks a member");
    if (where_) where_->move = m;
    return true;
  }

  bool integer(std::int64_t& out, std::string_view name) {
    if (null()) return true;
    space();
    const std::size_t start = i_;
    if (!number()) return fail(std::string(name) + " is not an integer");
    const std::string_view text = s_.substr(start, i_ - start);
    const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
      return fail(std::string(name) + " is not an integer");
    }
    return true;
  }

  // A JSON number, by its grammar.
  bool number() {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    const std::size_t lead = i_;
    const std::size_t n = digits();
    if (n == 0 || (n > 1 && s_[lead] == '0')) return false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return false;
    }
    return i_ > start;
  }

  // Skips one value of any kind.
  bool skip(int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    space();
    if (i_ >= s_.size()) return fail("not valid JSON");
    switch (s_[i_]) {
      case '{':
        return object([&](std::string_view) { return skip(depth + 1); });
      case '[': {
        ++i_;
        if (take(']')) return true;
        do {
          if (!skip(depth + 1)) return false;
        } while (take(','));
        return take(']') || fail("not valid JSON");
      }
      case '"': {
        std::string ignored;
        return string(ignored);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number() || fail("not valid JSON");
    }
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = HexValue(s_[i_++]);
      if (v < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // Length of the valid UTF-8 sequence at i_, or 0.
  std::size_t utf8Length() const {
    const auto b = [&](std::size_t k) {
      return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0u;
    };
    const unsigned c = b(0);
    const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned hi = c == 0xED ? 0x9F : 0xBF;
      return b(1) >= lo && b(1) <= hi && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
      return b(1) >= lo && b(1) <= hi && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }

  bool string(std::string& out) {
    out.clear();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    for (;;) {
      std::size_t run = i_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= s_.size()) return fail("not valid JSON");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("control character in a text");
      if (c >= 0x80) {
        const std::size_t n = utf8Length();
        if (n == 0) return fail("invalid UTF-8");
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      // A backslash escape.
      escaped_ = true;
      if (++i_ >= s_.size()) return fail("not valid JSON");
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return fail("not valid JSON");
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (s_.substr(i_, 2) != "\\u") return fail("invalid surrogate");
            i_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return fail("invalid surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          base::AppendUTF8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail("not valid JSON");
      }
    }
  }

  std::string_view s_;
  detail::LogText* where_;
  std::size_t i_ = 0;
  bool escaped_ = false;
  std::string err_;
};

// The members of an entry in their order, with what goes before each one: the log's indented
// layout or the archive's one line.
void AppendMembers(std::string& out, const spendEntry& e, std::string_view first,
                   std::string_view next, std::string_view colon) {
  bool firstField = true;
  auto field = [&](std::string_view key, std::string_view value, bool always) {
    if (value.empty() && !always) return;
    out.append(firstField ? first : next);
    firstField = false;
    out.push_back('"');
    out.append(key);
    out.append(colon);
    ledger::AppendCanonicalString(out, value);  // the escaping of the JSON file writer
  };
  field("id", e.ID, false);
  field("amount", e.Amount, true);
  field("at", e.At, true);
  field("until", e.Until, false);
  field("nonce", e.Nonce, false);
  field("tx", e.Tx, false);
  field("state", e.State, true);
}

void AppendEntry(std::string& out, const spendEntry& e) {
  out.push_back('{');
  AppendMembers(out, e, "\n      ", ",\n      ", "\": ");
  out.append("\n    }");
}

constexpr std::string_view kLogHead = "{\n  \"v\": 1,\n  \"entries\": [\n    ";
constexpr std::string_view kEntrySep = ",\n    ";
constexpr std::string_view kListEnd = "\n  ]";
constexpr std::string_view kArchivedKey = ",\n  \"archived\": ";
constexpr std::string_view kLogClose = "\n}\n";
// Where the list ends in a log that records a move: what RecoverShift looks for.
constexpr std::string_view kRecordStart = "\n  ],\n  \"archiv";
constexpr std::string_view kRecordEnd = "\n  }\n}\n";

// What follows the entries: the end of the list (unless the list is null), "archived" when
// entries have moved, and the end of the log.
void AppendEnd(std::string& out, std::uint64_t archived, bool list = true) {
  if (list) out.append(kListEnd);
  if (archived > 0) {
    out.append(kArchivedKey);
    out.append(std::to_string(archived));
  }
  out.append(kLogClose);
}

std::size_t EndSize(std::uint64_t archived) {
  return kListEnd.size() + kLogClose.size() +
         (archived > 0 ? kArchivedKey.size() + std::to_string(archived).size() : 0);
}

// The size of the file form, so that the text is built in one allocation.
std::size_t EncodedSize(const spendLog& log) {
  std::size_t n = 64;
  for (const auto& e : log.Entries) {
    n += 120 + e.ID.size() + e.Amount.size() + e.At.size() + e.Until.size() + e.Nonce.size() +
         e.Tx.size() + e.State.size();
  }
  return n;
}

// Adds a non-negative amount of up to 18 digits without a big integer, the common case.
bool AddSmall(std::string_view text, std::uint64_t& sum) {
  if (text.empty() || text.size() > 18) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (sum > std::numeric_limits<std::uint64_t>::max() - v) return false;
  sum += v;
  return true;
}

}  // namespace

Result<spendLog> DecodeSpendLog(std::string_view text) {
  return detail::DecodeSpendLog(text, nullptr);
}

std::string EncodeSpendLog(const spendLog& log) {
  std::string out;
  out.reserve(EncodedSize(log));
  out.append("{\n  \"v\": ");
  out.append(std::to_string(log.V));
  if (log.Entries.empty()) {
    out.append(",\n  \"entries\": null");
    AppendEnd(out, log.Archived, /*list=*/false);
    return out;
  }
  out.append(",\n  \"entries\": [\n    ");
  for (std::size_t i = 0; i < log.Entries.size(); ++i) {
    if (i > 0) out.append(kEntrySep);
    AppendEntry(out, log.Entries[i]);
  }
  AppendEnd(out, log.Archived);
  return out;
}

std::string EncodeArchiveLine(const spendEntry& e) {
  std::string out;
  out.reserve(64 + e.ID.size() + e.Amount.size() + e.At.size() + e.Until.size() + e.Nonce.size() +
              e.Tx.size() + e.State.size());
  out.push_back('{');
  AppendMembers(out, e, "", ",", "\":");
  out.push_back('}');
  return out;
}

namespace detail {

int FieldIndex(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"id",    "amount", "at",   "until",
                                               "nonce", "tx",     "state"};
  for (int i = 0; i < 7; ++i) {
    if (kKeys[i] == key) return i;
  }
  return -1;
}

std::string& Field(spendEntry& e, int index) {
  return const_cast<std::string&>(Field(static_cast<const spendEntry&>(e), index));
}
const std::string& Field(const spendEntry& e, int index) {
  const std::string* fields[] = {&e.ID, &e.Amount, &e.At, &e.Until, &e.Nonce, &e.Tx, &e.State};
  return *fields[index];
}

Result<spendLog> DecodeSpendLog(std::string_view text, LogText* where) {
  if (!text.empty() && text[0] == kRewriteMark) {
    return Fail(
        "a rewrite was interrupted; payments stay refused until the file is repaired or removed");
  }
  if (!text.empty() && text[0] == kJournalMark) {
    return Fail("a rewrite was cut short; the next change of the log finishes it");
  }
  if (!text.empty() && text[0] == kMoveMark) {
    return Fail("a move to the archive was cut short; the next change of the log finishes it");
  }
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return Fail("log too large");
  if (where != nullptr) *where = LogText{};
  auto log = Reader(text, where).log();
  if (log && where != nullptr) where->archived = log->Archived;
  return log;
}

Rewrite PlanRewrite(std::string_view old, std::int64_t oldV, const LogText& where,
                    const spendLog& log) {
  const std::size_t kept = where.entries.size();
  // A rewrite cut short restores a kept first byte as "{" (RecoverRewrite).
  if (old.empty() || old[0] != '{' || kept == 0 || log.V != oldV || where.reencode || where.move ||
      log.Archived != where.archived || log.Entries.size() < kept) {
    return {0, EncodeSpendLog(log)};
  }
  // The first entry that differs from its text in the file.
  std::size_t k = 0;
  for (; k < kept; ++k) {
    const EntryText& at = where.entries[k];
    const spendEntry& now = log.Entries[k];
    bool same = true;
    for (int f = 0; f < 7 && same; ++f) {
      const FieldText& ref = at.fields[static_cast<std::size_t>(f)];
      same = ref.len != FieldText::kEscaped && old.substr(ref.off, ref.len) == Field(now, f);
    }
    if (!same) break;
  }
  if (k == kept && log.Entries.size() == kept) return {old.size(), {}};
  Rewrite r;
  std::size_t tailSize = EndSize(log.Archived);
  for (std::size_t i = k; i < log.Entries.size(); ++i)
    tailSize += 200 + log.Entries[i].Nonce.size();
  r.tail.reserve(tailSize);
  if (k < kept) {
    r.keep = where.entries[k].start;
  } else {
    r.keep = where.entries[kept - 1].end;
    r.tail.append(kEntrySep);
  }
  for (std::size_t i = k; i < log.Entries.size(); ++i) {
    if (i > k) r.tail.append(kEntrySep);
    AppendEntry(r.tail, log.Entries[i]);
  }
  AppendEnd(r.tail, log.Archived);
  return r;
}

namespace {

// Ends every journal: a NUL never stands in a JSON text.
constexpr std::string_view kJournalTag("\0spend-journal1\n", 16);
constexpr std::size_t kTrailerSize = 3 * 8 + kJournalTag.size();

void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint64_t GetU64(std::string_view s) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  return v;
}

// FNV-1a over the journal's place and text: tells a whole journal from one cut short.
std::uint64_t JournalCheck(std::uint64_t keep, std::string_view tail) {
  std::uint64_t h = 14695981039346656037ULL;
  const auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ULL;
  };
  for (const std::uint64_t v : {keep, static_cast<std::uint64_t>(tail.size())}) {
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
  }
  for (const char c : tail) mix(static_cast<unsigned char>(c));
  return h;
}

}  // namespace

std::string JournalRecord(std::size_t keep, std::string_view tail) {
  std::string out;
  out.reserve(tail.size() + kTrailerSize);
  out.append(tail);
  PutU64(out, keep);
  PutU64(out, tail.size());
  PutU64(out, JournalCheck(keep, tail));
  out.append(kJournalTag);
  return out;
}

Result<std::string> RecoverRewrite(std::string_view text) {
  if (text.empty() || text[0] != kJournalMark) return Fail("not a log being rewritten");
  if (text.size() >= kTrailerSize && text.ends_with(kJournalTag)) {
    const std::string_view trailer = text.substr(text.size() - kTrailerSize);
    const std::uint64_t keep = GetU64(trailer);
    const std::uint64_t size = GetU64(trailer.substr(8));
    const std::size_t room = text.size() - kTrailerSize;
    // The journal starts past the end of the new text: at or after keep + size.
    if (size <= room / 2 && keep <= room - 2 * size) {
      const std::string_view tail = text.substr(room - size, size);
      if (JournalCheck(keep, tail) == GetU64(trailer.substr(16))) {
        std::string fresh;
        fresh.reserve(keep + tail.size());
        if (keep > 0) {
          fresh.push_back('{');
          fresh.append(text.substr(1, keep - 1));
        }
        fresh.append(tail);
        return fresh;
      }
    }
  }
  // Without a whole journal, nothing of the log had changed yet, or all of it but the first
  // byte had. Into an empty file, the journal went past a gap of zeros after the mark.
  if (text.size() == 1 || text[1] == '\0') return std::string();
  // The first byte was "{", or white space in a log written by hand.
  std::string fresh(text);
  std::string why;
  for (const char first : {'{', ' '}) {
    fresh[0] = first;
    Reader reader(fresh, nullptr);
    auto log = reader.leading();
    if (!log) {
      if (why.empty()) why = log.error().text;
      continue;
    }
    // What follows the old log is the beginning of the journal.
    if (fresh.find_first_not_of(" \t\r\n", reader.end()) != std::string::npos) {
      fresh.resize(reader.end());
      fresh.push_back('\n');
    }
    return fresh;
  }
  return Fail(
      "a rewrite was cut short before its journal was whole, and the log before it "
      "cannot be read: " +
      why);
}

std::string RecordTail(std::uint64_t archived, const Move& move) {
  std::string out(kListEnd);
  if (archived > 0) {
    out.append(kArchivedKey);
    out.append(std::to_string(archived));
  }
  out.append(",\n  \"archiving\": {\n    \"archiveSize\": ");
  out.append(std::to_string(move.archiveSize));
  out.append(",\n    \"entries\": ");
  out.append(std::to_string(move.entries));
  out.append(",\n    \"keptFrom\": ");
  out.append(std::to_string(move.keptFrom));
  out.append(kRecordEnd);
  return out;
}

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

std::size_t ShiftedSize(std::size_t kept, std::uint64_t archived) {
  if (kept == 0) return EncodeSpendLog(spendLog{1, {}, archived}).size();
  return kLogHead.size() + kept + EndSize(archived);
}

Error BadRecord() {
  return Error{ErrorCode::kFailed,
               "the move to the archive recorded at the end of the log does not fit the log"};
}

}  // namespace

std::string ShiftedText(std::string_view kept, std::uint64_t archived) {
  if (kept.empty()) return EncodeSpendLog(spendLog{1, {}, archived});
  std::string out;
  out.reserve(ShiftedSize(kept.size(), archived));
  out.append(kLogHead);
  out.append(kept);
  AppendEnd(out, archived);
  return out;
}

std::optional<Move> PlanMove(std::string_view text, const LogText& where, const spendLog& log,
                             Time t) {
  const std::size_t n = log.Entries.size();
  if (where.reencode || where.move || n == 0 || where.entries.size() != n) return std::nullopt;
  std::size_t k = 0;
  while (k < n && archivable(log.Entries[k], t)) ++k;
  if (k < kMinMove) return std::nullopt;
  const std::size_t end = where.entries.back().end;
  const std::size_t from = k < n ? where.entries[k].start : end;
  if (end > text.size() || ShiftedSize(end - from, log.Archived + k) > from) return std::nullopt;
  return Move{0, k, from};
}

Result<std::string> MovedText(std::string_view text, const LogText& where, const spendLog& log) {
  if (!where.move || where.entries.size() != log.Entries.size()) return Fail(BadRecord());
  const Move& m = *where.move;
  const std::size_t n = log.Entries.size();
  if (m.entries == 0 || m.entries > n || log.Archived > kMaxCount - m.entries) {
    return Fail(BadRecord());
  }
  const std::size_t end = where.entries.back().end;
  const std::size_t from = m.entries < n ? where.entries[m.entries].start : end;
  // The record stands at the end exactly as the move wrote it: a shift cut short finds it there.
  if (m.keptFrom != from || text.substr(end) != RecordTail(log.Archived, m)) {
    return Fail(BadRecord());
  }
  std::string fresh = ShiftedText(text.substr(from, end - from), log.Archived + m.entries);
  if (fresh.size() > from) return Fail(BadRecord());
  return fresh;
}

Result<std::string> RecoverShift(std::string_view text) {
  if (text.empty() || text[0] != kMoveMark) return Fail("not a log being shifted");
  // Cut to the new length: only the first byte, always "{", is still to be written.
  if (!text.ends_with(kRecordEnd)) {
    std::string fresh(text);
    fresh[0] = '{';
    return fresh;
  }
  // Copying: the record at the end and the kept entries before it are as the move left them.
  const std::size_t end = text.rfind(kRecordStart);
  if (end == std::string_view::npos) return Fail(BadRecord());
  LogText at;
  const std::string members =
      "{\"entries\": null" + std::string(text.substr(end + kListEnd.size()));
  auto tail = DecodeSpendLog(members, &at);
  if (!tail || !at.move || text.substr(end) != RecordTail(tail->Archived, *at.move)) {
    return Fail(BadRecord());
  }
  const Move& m = *at.move;
  if (m.entries == 0 || m.keptFrom > end || tail->Archived > kMaxCount - m.entries) {
    return Fail(BadRecord());
  }
  std::string fresh =
      ShiftedText(text.substr(m.keptFrom, end - m.keptFrom), tail->Archived + m.entries);
  if (fresh.size() > m.keptFrom) return Fail(BadRecord());
  return fresh;
}

}  // namespace detail

Atomic window(const spendLog& log, Time t) {
  const Time cutoff = t - kWindow;
  std::uint64_t small = 0;
  Atomic big = 0;
  for (const auto& e : log.Entries) {
    bool counts = false;
    if (e.State == "pending" && e.Nonce.empty()) {
      const auto until = base::ParseRFC3339(e.Until);
      counts = until && *until > t;
    } else if (e.State == "settled" || e.State == "pending") {
      // A pending payment whose authorisation has left the machine can be settled by the
      // payee at any time without answering us: it counts like a settled one.
      const auto at = base::ParseRFC3339(e.At);
      counts = at && *at >= cutoff;
    }
    if (!counts || AddSmall(e.Amount, small)) continue;
    if (const auto v = ParseInteger(e.Amount)) big += *v;
  }
  return big + small;
}

bool holdsHistory(const spendLog& log) { return !log.Entries.empty() || log.Archived > 0; }

Atomic enforcedSpent(const spendLog& log, Time t, const Doc& doc) {
  return holdsHistory(log) ? window(log, t) : spentToday(doc, t);
}

void seedHistory(spendLog& log, Time t, const Doc& doc) {
  if (holdsHistory(log)) return;
  const Atomic spent = spentToday(doc, t);
  if (spent == 0) return;
  spendEntry e;
  e.Amount = IntegerText(spent);
  e.At = UTCText(t);
  e.Tx = doc.LastTx;
  e.State = "settled";
  log.Entries.push_back(std::move(e));
}

bool archivable(const spendEntry& e, Time t) {
  const Time limit = t - kArchiveMargin;
  // A time that cannot be read never makes the entry count. A reservation counts while its end
  // lies after the time of the check; a payment while it is not older than the window.
  const auto readable = [](const std::string& text) { return base::ParseRFC3339(text); };
  if (e.State == "pending") {
    const auto until = readable(e.Until);
    if (until && *until > limit) return false;
    // Never signed: it can count again only by being signed, which needs it in the log.
    if (e.Nonce.empty()) return true;
  }
  const auto at = readable(e.At);
  return !at || *at < limit - kWindow;
}

void reservePending(spendLog& log, std::string_view id, std::string_view amount, Time t) {
  spendEntry e;
  e.ID = std::string(id);
  e.Amount = std::string(amount);
  e.At = UTCText(t);
  e.Until = UTCText(t + kReservation);
  e.State = "pending";
  log.Entries.push_back(std::move(e));
}

void noteNonce(spendLog& log, std::string_view id, std::string_view nonce) {
  if (id.empty()) return;  // seeded entries have no id and are never pending
  for (auto& e : log.Entries) {
    if (e.ID == id && e.State == "pending") {
      e.Nonce = std::string(nonce);
      return;
    }
  }
}

bool noteValidUntil(spendLog& log, std::string_view id, Time until) {
  if (id.empty()) return false;
  for (auto& e : log.Entries) {
    if (e.ID == id && e.State == "pending") {
      const auto current = base::ParseRFC3339(e.Until);
      if (!current || *current < until) e.Until = UTCText(until);
      return true;
    }
  }
  return false;
}

void noteSettled(spendLog& log, std::string_view id, std::string_view tx, Time t) {
  if (id.empty()) return;  // an empty id would name a seeded entry
  for (auto& e : log.Entries) {
    if (e.ID == id) {
      e.State = "settled";
      e.Tx = std::string(tx);
      e.At = UTCText(t);
      e.Until.clear();
      return;
    }
  }
}

Result<std::string> newID() {
  std::array<std::uint8_t, 8> b{};
  if (auto st = base::RandomBytes(b); !st) return Fail(st.error());
  return base::HexEncode(b);
}

}  // namespace zarn::wallet
