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

// The fixed part of a gzip member header: magic, deflate, flags, time, extra flags, OS.
bool HasGzipHeader(std::string_view b) {
  return b.size() >= 10 && static_cast<unsigned char>(b[0]) == 0x1f &&
         static_cast<unsigned char>(b[1]) == 0x8b && b[2] == 8;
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
  if (api.support_filter_gzip(a.get()) != ARCHIVE_OK ||
      api.support_format_tar(a.get()) != ARCHIVE_OK) {
    return failure("cannot set up the reader");
  }
  if (api.open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return Fail("package is not a tar.gz");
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
