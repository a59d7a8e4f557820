/*
 * Loads a library with immediate binding and private symbols, passing on dlerror's text when it
 * fails; dlsym gives null for a missing name.
 */
#include "base/dynlib.hpp"

#include <dlfcn.h>

namespace zarn::base {

Result<SharedLibrary> SharedLibrary::Open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(why != nullptr ? why : "dlopen failed");
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace zarn::base
