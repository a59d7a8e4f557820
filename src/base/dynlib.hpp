// Shared libraries loaded on first use rather than linked: linking would load them, and
// everything they depend on, at every start of the program.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zarn::base {

// A library opened with dlopen and never closed, so the function pointers taken from it stay
// valid for the life of the process.
class SharedLibrary {
 public:
  // dlopen(soname, RTLD_NOW | RTLD_LOCAL); the error text is dlerror's.
  static Result<SharedLibrary> Open(const char* soname);

  // Points out at the named function. When it is missing, returns false and, unless error
  // already holds an earlier failure, sets error to "missing symbol NAME".
  template <class Fn>
  bool resolve(const char* name, Fn& out, std::string& error) const {
    void* sym = symbol(name);
    if (sym == nullptr) {
      if (error.empty()) error = std::string("missing symbol ") + name;
      return false;
    }
    out = reinterpret_cast<Fn>(sym);
    return true;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name) const;

  void* handle_ = nullptr;
};

}  // namespace zarn::base
