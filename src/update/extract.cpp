#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "update/archive_api.hpp"
#include "update/buffer.hpp"
#include "update/install.hpp"

namespace zarn::update {
namespace {

// Lexical cleaning of a slash-separated name: repeated separators and "." parts go, ".."
// removes the part before it when there is one. "" becomes ".".
std::string CleanPath(std::string_view name) {
  const bool rooted = !name.empty() && name.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." parts of a relative name, which cannot be removed
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t end = std::min(name.find('/', i), name.size());
    const std::string_view part = name.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

bool IsELF(std::string_view b) {
  return b.size() >= 4 && b.substr(0, 4) ==
                              "\x7f"
                              "ELF";
}

unsigned Byte(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

// CRC-32 (IEEE), of which a gzip header CRC keeps the low 16 bits.
std::uint32_t Crc32(std::string_view b) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : b) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The whole gzip member header: magic, deflate, flags, time, extra flags, OS, then the extra
// field, name, comment and header CRC that the flags announce.
bool HasGzipHeader(std::string_view b) {
  constexpr unsigned kHeaderCRC = 0x02, kExtra = 0x04, kName = 0x08, kComment = 0x10;
  if (b.size() < 10 || Byte(b, 0) != 0x1f || Byte(b, 1) != 0x8b || Byte(b, 2) != 8) return false;
  const unsigned flags = Byte(b, 3);
  if ((flags & 0xE0u) != 0) return false;  // reserved bits
  std::size_t at = 10;
  if ((flags & kExtra) != 0) {
    if (b.size() < at + 2) return false;
    at += 2 + (Byte(b, at) | (Byte(b, at + 1) << 8));
    if (b.size() < at) return false;
  }
  for (unsigned text : {kName, kComment}) {
    if ((flags & text) == 0) continue;
    const std::size_t nul = b.find('\0', at);
    if (nul == std::string_view::npos) return false;
    at = nul + 1;
  }
  if ((flags & kHeaderCRC) != 0) {
    if (b.size() < at + 2) return false;
    const unsigned want = Byte(b, at) | (Byte(b, at + 1) << 8);
    if ((Crc32(b.substr(0, at)) & 0xFFFFu) != want) return false;
  }
  return true;
}

}  // namespace

Result<std::string> ExtractBinary(std::string_view package) {
  if (IsELF(package)) {
    std::string copy;
    detail::ReserveLarge(copy, package.size());
    copy.assign(package);
    return copy;
  }
  if (!HasGzipHeader(package)) return Fail("package is not a tar.gz");

  auto loaded = detail::Archive();
  if (!loaded) return Fail(loaded.error());
  const detail::ArchiveAPI& api = **loaded;

  auto closer = [&api](archive* a) { api.read_free(a); };
  std::unique_ptr<archive, decltype(closer)> a(api.read_new(), closer);
  if (!a) return Fail("package: out of memory");
  auto failure = [&](std::string_view what) {
    const char* why = api.error_string(a.get());
    return Fail("package: " + std::string(why != nullptr ? why : what));
  };
  // gzip and tar only: every other filter and format stays unknown to this reader.
  // The empty format makes a stream that holds nothing an archive without entries.
  if (api.support_filter_gzip(a.get()) != ARCHIVE_OK ||
      api.support_format_tar(a.get()) != ARCHIVE_OK ||
      api.support_format_empty(a.get()) != ARCHIVE_OK) {
    return failure("cannot set up the reader");
  }
  // The header was read above: what fails here is the compressed data or the tar inside.
  if (api.open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return failure("cannot read the archive");
  }

  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    const int rc = api.next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return Fail("package has no zarn-agent binary");
    // A warning (a name that does not convert to the locale, say) still gives the entry.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failure("bad archive");
    // libarchive also reads plain tar; the package must be compressed.
    if (first && api.filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return Fail("package is not a tar.gz");
    }
    // One gzip layer and the reader's own pseudo-filter: a gzip inside the gzip is no tar.
    if (first && api.filter_count(a.get()) != 2) {
      return Fail("package: no tar archive inside the gzip stream");
    }

    const char* raw = api.entry_pathname(entry);
    if (raw == nullptr) raw = api.entry_pathname_utf8(entry);
    const std::string cleaned = CleanPath(raw != nullptr ? raw : "");
    if (cleaned.compare(0, 2, "..") == 0 || cleaned.front() == '/') {
      return Fail("package path refused");
    }
    const auto slash = cleaned.rfind('/');
    const std::string_view base =
        slash == std::string::npos ? cleaned : std::string_view(cleaned).substr(slash + 1);
    const bool regular =
        api.entry_filetype(entry) == AE_IFREG && api.entry_hardlink(entry) == nullptr;
    if (base != kBinaryName || !regular) continue;

    const la_int64_t size = api.entry_size(entry);
    if (size > kMaxPackageSize) return Fail("package is too large");
    if (size < 0) return failure("bad entry size");
    std::string out;
    detail::ReserveLarge(out, static_cast<std::size_t>(size));
    out.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < out.size()) {
      const la_ssize_t n = api.read_data(a.get(), out.data() + got, out.size() - got);
      if (n < 0) return failure("read error");
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // libarchive reports truncation as an error; a short entry must never pass as complete.
    if (got != out.size()) return Fail("package: unexpected end of archive");
    return out;
  }
}

}  // namespace zarn::update
