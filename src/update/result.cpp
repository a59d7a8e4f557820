/*
 * Keeps one JSON record of an update run (from, to, outcome, reported) in a data root. writeResult
 * creates the root and replaces the file atomically. LoadResult reads it under a size cap and
 * takes absent or null members as empty. MarkReported loads the record and overwrites it in place
 * with reported set. Every writer goes through Encode, so equal values always give equal bytes,
 * which is what lets TornMark recognise a file cut off part way through MarkReported.
 */
#include "update/result.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/files.hpp"

namespace zarn::update {
namespace {

// Enough for any real record; a larger file is not one of ours.
constexpr std::size_t kMaxResultBytes = 64 * 1024;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kRootMode = 0755;

}  // namespace

// Used only to name the file in LoadResult's error texts; reads and writes go through base::Dir
// with the bare name.
std::string pathOf(std::string_view root) { return base::JoinPath(root, kResultFile); }

namespace {

// ordered_json keeps the members in this fixed order, so two calls with the same values give
// identical bytes; TornMark compares against this output byte by byte.
std::string Encode(std::string_view from, std::string_view to, std::string_view outcome,
                   bool reported) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["from"] = std::string(from);
  doc["to"] = std::string(to);
  doc["outcome"] = std::string(outcome);
  doc["reported"] = reported;
  return base::DumpFileJSON(doc);
}

}  // namespace

Status writeResult(const std::string& root, std::string_view from, std::string_view to,
                   std::string_view outcome, bool reported, std::optional<base::Owner> owner) {
  auto dir = base::Dir::Make(root, kRootMode);
  if (!dir) return Fail(dir.error());
  return dir->writeAtomic(kResultFile, Encode(from, to, outcome, reported), kFileMode,
                          {.owner = owner});
}

namespace {

// MarkReported rewrites the record in place, "reported": true over the false it replaces (one
// byte shorter), then cuts it; a service killed part way leaves the new bytes up to a point and
// the old ones after it. Such a record was delivered before it was marked: it reads as reported.
// Anything else that does not parse is nothing.
std::optional<ResultDoc> TornMark(std::string_view text) {
  const std::string_view key = "\"reported\": ";
  const auto at = text.rfind(key);
  if (at == std::string_view::npos) return std::nullopt;
  // The damaged file's text up to the key is kept and closed with a complete true value, so from,
  // to and outcome come from what is on disk.
  const std::string head = std::string(text.substr(0, at + key.size())) + "true\n}\n";
  const nlohmann::json doc = nlohmann::json::parse(head, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  ResultDoc d;
  for (auto [name, field] : {std::pair{"from", &d.From}, {"to", &d.To}, {"outcome", &d.Outcome}}) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  const std::string marked = Encode(d.From, d.To, d.Outcome, true);
  const std::string old = Encode(d.From, d.To, d.Outcome, false);
  // An in-place rewrite that has not yet been cut still has the old length.
  if (text.size() != old.size()) return std::nullopt;
  // k is where the file stops agreeing with the marked form. Example: with only "tr" written over
  // "fa" the value reads "trlse"; k lands on the l, and from there the file equals the old record,
  // so it is a torn mark.
  const std::size_t k = static_cast<std::size_t>(
      std::mismatch(marked.begin(), marked.end(), text.begin()).first - marked.begin());
  if (text.substr(k) != std::string_view(old).substr(k)) return std::nullopt;
  d.Reported = true;
  return d;
}

}  // namespace

LoadedResult LoadResult(const std::string& root) {
  LoadedResult out;
  const std::string path = pathOf(root);
  auto dir = base::Dir::Open(root);
  auto text =
      dir ? dir->read(kResultFile, kMaxResultBytes) : Result<std::string>(Fail(dir.error()));
  if (!text) {
    if (!text.error().Is(ErrorCode::kNotFound)) out.err = text.error();
    return out;
  }
  nlohmann::json doc;
  try {
    // The throwing parse is used so that the parser's message goes into the error.
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    if (auto torn = TornMark(*text)) {
      out.doc = std::move(*torn);
      out.found = true;
      return out;
    }
    out.err = Error{ErrorCode::kFailed, "parse " + path + ": " + e.what()};
    return out;
  }
  if (!doc.is_object()) {
    out.err = Error{ErrorCode::kFailed, "parse " + path + ": not a JSON object"};
    return out;
  }
  auto text_of = [&](const char* key, std::string& field) -> bool {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  bool ok = text_of("from", out.doc.From) && text_of("to", out.doc.To) &&
            text_of("outcome", out.doc.Outcome);
  if (auto it = doc.find("reported"); ok && it != doc.end() && !it->is_null()) {
    ok = it->is_boolean();
    if (ok) out.doc.Reported = it->get<bool>();
  }
  if (!ok) {
    // Cleared so that members read before the bad one are not returned alongside the error.
    out.doc = ResultDoc{};
    out.err = Error{ErrorCode::kFailed, "parse " + path + ": a member has the wrong type"};
    return out;
  }
  out.found = true;
  return out;
}

Status MarkReported(const std::string& root) {
  LoadedResult loaded = LoadResult(root);
  if (loaded.err) return Fail(*loaded.err);
  if (!loaded.found) return {};
  const ResultDoc& d = loaded.doc;
  auto dir = base::Dir::Open(root);
  if (!dir) return Fail(dir.error());
  // The new text comes from the same Encode as the old, so only the reported value changes length,
  // the layout TornMark checks for.
  return dir->writeInPlace(kResultFile, Encode(d.From, d.To, d.Outcome, true), kFileMode);
}

}  // namespace zarn::update
