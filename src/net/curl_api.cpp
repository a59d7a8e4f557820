/*
 * Loads libcurl at run time and fills a table of its functions, once per process. Curl runs Load
 * under std::call_once, so concurrent first callers wait for a single load. Every later call
 * returns the same table or the same stored error, and a failed load is never retried.
 */
#include "net/curl_api.hpp"

#include <mutex>
#include <string>

#include "base/dynlib.hpp"

namespace zarn::net::detail {
namespace {

// CURLOPT_PROTOCOLS_STR, the newest option used here.
constexpr unsigned kMinVersion = 0x075500;  // 7.85.0

// An empty error means every pointer in api is resolved and the library passed the version check
// and global initialisation.
struct Loaded {
  CurlAPI api{};
  std::string error;
};

void Load(Loaded& l) {
  // Never closed: libcurl keeps global state for the life of the process.
  auto lib = base::SharedLibrary::Open("libcurl.so.4");
  if (!lib) {
    l.error = lib.error().text;
    return;
  }
  CurlAPI& a = l.api;
  std::string& e = l.error;
  // The &= runs every resolve even after one fails; the load stops only after the whole list has
  // been tried.
  bool ok = true;
  ok &= lib->resolve("curl_global_init", a.global_init, e);
  ok &= lib->resolve("curl_version_info", a.version_info, e);
  ok &= lib->resolve("curl_easy_init", a.easy_init, e);
  ok &= lib->resolve("curl_easy_setopt", a.easy_setopt, e);
  ok &= lib->resolve("curl_easy_getinfo", a.easy_getinfo, e);
  ok &= lib->resolve("curl_easy_cleanup", a.easy_cleanup, e);
  ok &= lib->resolve("curl_easy_strerror", a.easy_strerror, e);
  ok &= lib->resolve("curl_slist_append", a.slist_append, e);
  ok &= lib->resolve("curl_slist_free_all", a.slist_free_all, e);
  ok &= lib->resolve("curl_multi_init", a.multi_init, e);
  ok &= lib->resolve("curl_multi_add_handle", a.multi_add_handle, e);
  ok &= lib->resolve("curl_multi_remove_handle", a.multi_remove_handle, e);
  ok &= lib->resolve("curl_multi_perform", a.multi_perform, e);
  ok &= lib->resolve("curl_multi_poll", a.multi_poll, e);
  ok &= lib->resolve("curl_multi_wakeup", a.multi_wakeup, e);
  ok &= lib->resolve("curl_multi_info_read", a.multi_info_read, e);
  ok &= lib->resolve("curl_multi_cleanup", a.multi_cleanup, e);
  ok &= lib->resolve("curl_multi_strerror", a.multi_strerror, e);
  if (!ok) return;

  const curl_version_info_data* info = a.version_info(CURLVERSION_NOW);
  // The version is checked before curl_global_init, so a library that is too old is never
  // initialised.
  if (info == nullptr || info->version_num < kMinVersion) {
    e = std::string("version ") + (info != nullptr ? info->version : "unknown") +
        " is older than 7.85.0";
    return;
  }
  // Global initialisation runs at most once per process; a failure is stored in the error like any
  // other load failure.
  if (const CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    e = std::string("curl_global_init: ") + a.easy_strerror(rc);
  }
}

}  // namespace

Result<const CurlAPI*> Curl() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { Load(loaded); });
  // A stored error fails each call with the same text.
  if (!loaded.error.empty()) return Fail("libcurl is not available: " + loaded.error);
  return &loaded.api;
}

}  // namespace zarn::net::detail
