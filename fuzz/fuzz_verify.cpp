// The release manifest arrives from the network: run arbitrary bytes through verification and
// through the steps behind the signature, which a fuzzer cannot otherwise reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/feed.hpp"

namespace {

// RFC 8032 test 1; the committed corpus holds a manifest signed with its private half.
constexpr std::string_view kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

bool Same(const zarn::update::Manifest& a, const zarn::update::Manifest& b) {
  return a.Version == b.Version && a.URL == b.URL && a.SHA256 == b.SHA256 && a.Size == b.Size &&
         a.Arch == b.Arch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto verified = Verify(text, kKey);

  const auto doc = ParseManifest(text);
  if (!doc) {
    if (verified) std::abort();
    return 0;
  }
  // The signed text is a fixed point: what it describes has the same canonical text.
  if (const auto canonical = CanonicalManifest(*doc)) {
    const auto again = ParseManifest(*canonical);
    if (!again) std::abort();
    const auto second = CanonicalManifest(*again);
    if (!second || *second != *canonical) std::abort();
  } else if (verified) {
    std::abort();
  }

  const auto fields = validate(*doc);
  if (verified && (!fields || !Same(*verified, *fields))) std::abort();
  if (!fields) return 0;
  const Manifest& m = *fields;
  if (m.Size < 1 || m.Size > kMaxPackageSize) std::abort();
  if (m.Arch != "amd64" && m.Arch != "arm64") std::abort();
  if (m.SHA256.size() != 64 ||
      m.SHA256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    std::abort();
  }
  if (!urlAllowed(m.URL)) std::abort();
  // The ordering is antisymmetric and every release version is comparable with itself.
  for (std::string_view other : {"0.5.0", "1.0.0-rc.1", "9999.9999.9999", "v1"}) {
    if (CompareVersions(m.Version, other) != -CompareVersions(other, m.Version)) std::abort();
  }
  if (CompareVersions(m.Version, m.Version) != 0) std::abort();
  return 0;
}
