/*
 * Resolves the libarchive functions the package reader needs into one table, at most once per
 * process. Archive runs Load under std::call_once and keeps the table and any error text in a
 * function-local static, so every later call returns the same table or the same failure. A
 * non-empty error string is the only failure signal Archive looks at.
 */
#include "update/archive_api.hpp"

#include <mutex>
#include <string>

#include "base/dynlib.hpp"

namespace zarn::update::detail {
namespace {

// Result of the single load: the table is handed out only while error stayed empty.
struct Loaded {
  ArchiveAPI api{};
  std::string error;
};

void Load(Loaded& l) {
  auto lib = base::SharedLibrary::Open("libarchive.so.13");
  if (!lib) {
    // The library could not be opened, so the table stays zero-initialised and only the error is
    // set.
    l.error = lib.error().text;
    return;
  }
  ArchiveAPI& a = l.api;
  std::string& e = l.error;
  bool ok = true;
  // Every lookup is given l.error, so whatever a failed lookup writes there makes Archive report
  // libarchive as unavailable.
  ok &= lib->resolve("archive_read_new", a.read_new, e);
  ok &= lib->resolve("archive_read_support_filter_gzip", a.support_filter_gzip, e);
  ok &= lib->resolve("archive_read_support_format_tar", a.support_format_tar, e);
  ok &= lib->resolve("archive_read_support_format_empty", a.support_format_empty, e);
  ok &= lib->resolve("archive_read_open_memory", a.open_memory, e);
  ok &= lib->resolve("archive_read_next_header", a.next_header, e);
  ok &= lib->resolve("archive_read_data", a.read_data, e);
  ok &= lib->resolve("archive_read_free", a.read_free, e);
  ok &= lib->resolve("archive_filter_code", a.filter_code, e);
  ok &= lib->resolve("archive_filter_count", a.filter_count, e);
  ok &= lib->resolve("archive_error_string", a.error_string, e);
  ok &= lib->resolve("archive_entry_pathname", a.entry_pathname, e);
  ok &= lib->resolve("archive_entry_pathname_utf8", a.entry_pathname_utf8, e);
  ok &= lib->resolve("archive_entry_filetype", a.entry_filetype, e);
  ok &= lib->resolve("archive_entry_hardlink", a.entry_hardlink, e);
  ok &= lib->resolve("archive_entry_size", a.entry_size, e);
  (void)ok;
}

}  // namespace

Result<const ArchiveAPI*> Archive() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { Load(loaded); });
  if (!loaded.error.empty()) return Fail("libarchive is not available: " + loaded.error);
  return &loaded.api;
}

}  // namespace zarn::update::detail
