#include "update/archive_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace zarn::update::detail {
namespace {

struct Loaded {
  ArchiveAPI api{};
  std::string error;
};

template <class Fn>
bool Resolve(void* lib, const char* name, Fn& out, std::string& error) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    if (error.empty()) error = std::string("missing symbol ") + name;
    return false;
  }
  out = reinterpret_cast<Fn>(sym);
  return true;
}

void Load(Loaded& l) {
  // Kept open for the life of the process: the table points into it.
  void* lib = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    l.error = why != nullptr ? why : "dlopen failed";
    return;
  }
  ArchiveAPI& a = l.api;
  std::string& e = l.error;
  bool ok = true;
  ok &= Resolve(lib, "archive_read_new", a.read_new, e);
  ok &= Resolve(lib, "archive_read_support_filter_gzip", a.support_filter_gzip, e);
  ok &= Resolve(lib, "archive_read_support_format_tar", a.support_format_tar, e);
  ok &= Resolve(lib, "archive_read_open_memory", a.open_memory, e);
  ok &= Resolve(lib, "archive_read_next_header", a.next_header, e);
  ok &= Resolve(lib, "archive_read_data", a.read_data, e);
  ok &= Resolve(lib, "archive_read_free", a.read_free, e);
  ok &= Resolve(lib, "archive_filter_code", a.filter_code, e);
  ok &= Resolve(lib, "archive_error_string", a.error_string, e);
  ok &= Resolve(lib, "archive_entry_pathname", a.entry_pathname, e);
  ok &= Resolve(lib, "archive_entry_pathname_utf8", a.entry_pathname_utf8, e);
  ok &= Resolve(lib, "archive_entry_filetype", a.entry_filetype, e);
  ok &= Resolve(lib, "archive_entry_hardlink", a.entry_hardlink, e);
  ok &= Resolve(lib, "archive_entry_size", a.entry_size, e);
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
