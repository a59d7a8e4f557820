// The graphics tools' output parsers over arbitrary text: they never fail, and every card they
// give has a non-empty, trimmed model that is no virtual display, a number that is not
// negative, and its parser's source; the PCI lister's cards are numbered 0, 1, 2, ...
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.hpp"
#include "gpu/gpu.hpp"

namespace {

void Check(const std::vector<zarn::gpu::Card>& cards, std::string_view source, bool numbered) {
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const auto& c = cards[i];
    if (c.Model.empty() || zarn::base::TrimView(c.Model) != c.Model) std::abort();
    if (zarn::gpu::virtualName(c.Model) || c.Source != source) std::abort();
    if (c.Index < 0 || c.VRAMMiB < 0) std::abort();
    if (numbered && c.Index != static_cast<std::int64_t>(i)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(zarn::gpu::parseNvidiaCSV(text), "nvidia", false);
  Check(zarn::gpu::parseNvidiaList(text), "nvidia", false);
  Check(zarn::gpu::parseRocm(text), "rocm", false);
  Check(zarn::gpu::parseLspci(text), "lspci", true);
  return 0;
}
