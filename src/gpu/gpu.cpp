#include "gpu/gpu.hpp"

#include <re2/re2.h>

#include <array>
#include <map>
#include <optional>

#include "base/process.hpp"
#include "base/strings.hpp"

namespace zarn::gpu {
namespace {

constexpr std::array<std::string_view, 13> kVirtualMarkers = {
    "virtual",          "parsec",     "basic display", "basic render", "oray",
    "indirect display", "rustdesk",   "anydesk",       "teamviewer",   "sunlogin",
    "todesk",           "idd driver", "idd display",
};
// Tool output is small; more than this is not an adapter list.
constexpr std::size_t kMaxOutput = 1u << 20;
constexpr std::int64_t kMiB = 1048576;

// A decimal adapter number or memory size: ASCII digits only, within int64.
std::optional<std::int64_t> ParseCount(std::string_view s) {
  if (s.empty() || s.front() == '-') return std::nullopt;
  return base::ParseInt64(s);
}

std::string_view Piece(const re2::StringPiece& p) { return {p.data(), p.size()}; }

const RE2& NvidiaListPattern() {
  static const RE2 re(R"((?m)^GPU\s+(\d+)\s*:\s*(.+?)\s*\(UUID:)");
  return re;
}
const RE2& RocmTag() {
  static const RE2 re(R"(GPU\[(\d+)\])");
  return re;
}
const RE2& RocmSeries() {
  static const RE2 re(R"((?i)card series:\s*(.+)$)");
  return re;
}
const RE2& RocmVram() {
  static const RE2 re(R"((?i)VRAM Total Memory \(B\):\s*(\d+))");
  return re;
}
const RE2& LspciLine() {
  static const RE2 re(
      R"(^[0-9a-fA-F:.]+ (VGA compatible controller|3D controller|Display controller)(?:\s+\[[^\]]+\])?:\s*(.+)$)");
  return re;
}

// One probe's outcome: cards, the tool's word that there is no card, nothing usable, or the
// caller's context ended.
struct Probe {
  std::vector<Card> cards;
  bool noDevices = false;
  std::optional<Error> cancelled;
};

// One way of asking a tool: its arguments and the parser of its answer.
struct Ask {
  std::vector<std::string> args;
  std::vector<Card> (*parse)(std::string_view);
};

// Asks the tool each way in turn, all within one time-out, until an answer holds cards or is
// the tool's own notice that it finds no device (noDevices, empty for tools that have none).
Probe RunProbe(const Context& ctx, std::chrono::milliseconds timeout, const Runner& runner,
               const std::string& tool, const std::vector<Ask>& asks,
               std::string_view noDevices = {}) {
  Probe probe;
  const Context limited = ctx.WithTimeout(timeout);
  for (const auto& ask : asks) {
    auto out = runner.Run(limited, tool, ask.args);
    if (auto err = ctx.err()) {
      probe.cancelled = std::move(err);
      return probe;
    }
    if (out && out->ok()) {
      probe.cards = ask.parse(out->text);
      if (!probe.cards.empty()) return probe;
    }
    // Only the whole notice counts: any other text of a failing tool is a driver problem.
    if (out && !noDevices.empty() && base::TrimView(out->text) == noDevices) {
      probe.noDevices = true;
      return probe;
    }
    if (limited.done()) break;  // a hung tool is not asked again
  }
  return probe;
}

}  // namespace

bool virtualName(std::string_view model) {
  const std::string lower = base::ToLowerASCII(model);
  for (auto marker : kVirtualMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<Card> parseNvidiaCSV(std::string_view text) {
  std::vector<Card> cards;
  for (const std::string_view raw : base::Split(text, '\n')) {
    const std::string_view line = base::TrimView(raw);
    if (line.empty() || base::StartsWith(line, "NVIDIA-SMI")) continue;
    std::vector<std::string_view> fields;
    for (std::string_view rest = line;;) {
      const auto comma = rest.find(',');
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (fields.size() < 2) continue;
    auto index = ParseCount(base::TrimView(fields[0]));
    if (!index) continue;
    const std::string_view model = base::TrimView(fields[1]);
    if (model.empty() || virtualName(model)) continue;
    Card card{*index, std::string(model), 0, "nvidia"};
    if (fields.size() > 2) {
      std::string_view mem = base::TrimView(fields[2]);
      const auto space = mem.find_first_of(" \t\r\n\v\f");
      card.VRAMMiB = ParseCount(mem.substr(0, space)).value_or(0);
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

std::vector<Card> parseNvidiaList(std::string_view text) {
  std::vector<Card> cards;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece number, model;
  while (RE2::FindAndConsume(&input, NvidiaListPattern(), &number, &model)) {
    auto index = ParseCount(Piece(number));
    const std::string_view name = base::TrimView(Piece(model));
    if (!index || name.empty() || virtualName(name)) continue;
    cards.push_back(Card{*index, std::string(name), 0, "nvidia"});
  }
  return cards;
}

std::vector<Card> parseRocm(std::string_view text) {
  struct acc {
    std::string model;
    std::int64_t vramMiB = 0;
  };
  std::vector<std::int64_t> order;
  std::map<std::int64_t, acc> seen;
  for (const std::string_view line : base::Split(text, '\n')) {
    const re2::StringPiece piece(line.data(), line.size());
    re2::StringPiece number;
    if (!RE2::PartialMatch(piece, RocmTag(), &number)) continue;
    auto index = ParseCount(Piece(number));
    if (!index) continue;
    auto [it, fresh] = seen.try_emplace(*index);
    if (fresh) order.push_back(*index);
    re2::StringPiece value;
    if (RE2::PartialMatch(piece, RocmSeries(), &value)) it->second.model = base::Trim(Piece(value));
    if (RE2::PartialMatch(piece, RocmVram(), &value)) {
      auto bytes = base::ParseInt64(Piece(value));
      if (bytes && *bytes > 0) it->second.vramMiB = *bytes / kMiB;
    }
  }
  std::vector<Card> cards;
  for (const auto index : order) {
    const acc& a = seen[index];
    std::string model = a.model.empty() ? "ROCm GPU " + std::to_string(index) : a.model;
    if (virtualName(model)) continue;
    cards.push_back(Card{index, std::move(model), a.vramMiB, "rocm"});
  }
  return cards;
}

std::vector<Card> parseLspci(std::string_view text) {
  std::vector<Card> cards;
  for (const std::string_view raw : base::Split(text, '\n')) {
    const std::string_view line = base::TrimView(raw);
    re2::StringPiece description;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), LspciLine(), nullptr,
                        &description)) {
      continue;
    }
    std::string_view model = base::TrimView(Piece(description));
    const auto rev = model.find(" (rev");
    if (rev != std::string_view::npos && rev > 0) model = base::TrimView(model.substr(0, rev));
    if (model.empty() || virtualName(model)) continue;
    cards.push_back(Card{static_cast<std::int64_t>(cards.size()), std::string(model), 0, "lspci"});
  }
  return cards;
}

std::vector<std::string> OS::dirs() const { return fixed_ ? dirs_ : base::SystemProgramDirs(); }

bool OS::Look(const std::string& name) const { return base::FindProgram(name, dirs()).has_value(); }

Result<Output> OS::Run(const Context& ctx, const std::string& name,
                       const std::vector<std::string>& args) const {
  auto path = base::FindProgram(name, dirs());
  if (!path) return Fail(ErrorCode::kNotFound, "exec " + name + ": executable file not found");
  base::RunOptions opts;
  opts.capture = true;
  opts.maxOutput = kMaxOutput;
  opts.ctx = &ctx;
  auto run = base::RunProgram(*path, args, opts);
  if (!run) return Fail(run.error());
  return Output{std::move(run->output), run->exitCode};
}

Result<std::vector<Card>> Detect(const Context& ctx, const Runner* runner,
                                 std::chrono::milliseconds probeTimeout) {
  const OS os;
  const Runner& r = runner != nullptr ? *runner : os;
  bool vendorTool = false;
  bool vendorFailed = false;

  if (r.Look("nvidia-smi")) {
    vendorTool = true;
    Probe p = RunProbe(
        ctx, probeTimeout, r, "nvidia-smi",
        {{{"--query-gpu=index,name,memory.total", "--format=csv,noheader,nounits"}, parseNvidiaCSV},
         {{"-L"}, parseNvidiaList}},
        kNvidiaNoDevices);
    if (p.cancelled) return Fail(*p.cancelled);
    if (!p.cards.empty()) return p.cards;
    vendorFailed = !p.noDevices;
  }
  if (r.Look("rocm-smi")) {
    vendorTool = true;
    Probe p = RunProbe(ctx, probeTimeout, r, "rocm-smi",
                       {{{"--showproductname", "--showmeminfo", "vram"}, parseRocm}});
    if (p.cancelled) return Fail(*p.cancelled);
    if (!p.cards.empty()) return p.cards;
    vendorFailed = vendorFailed || !p.noDevices;
  }
  // An installed vendor tool that fails or sees no card is a driver problem, not a machine
  // without adapters: the PCI lister numbers adapters its own way, and answering with it would
  // retire the real cards' agents and create new ones under new keys. Only the tools' own word
  // that no device is there means that the cards are gone.
  if (vendorFailed) return Fail(std::string(kProbeFailed));
  if (vendorTool) return std::vector<Card>{};
  if (!r.Look("lspci")) return Fail(std::string(kProbeFailed));

  const Context limited = ctx.WithTimeout(probeTimeout);
  auto out = r.Run(limited, "lspci", {"-nn"});
  if (auto err = ctx.err()) return Fail(*err);
  if (!out || !out->ok()) return Fail(std::string(kProbeFailed));
  return parseLspci(out->text);
}

}  // namespace zarn::gpu
