// A temporary directory removed with its contents when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zarn::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zarn-test-XXXXXX";
    // mkdtemp fills in the X's in place; on failure the test fails and path_ keeps the template
    // unchanged.
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat reports a symbolic link's own mode, not its target's; a missing path gives 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission bits plus setuid, setgid and sticky; the file type bits are dropped.
  return st.st_mode & 07777;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void Put(const std::string& path, std::string_view bytes) {
  // Truncates any existing file; write errors are not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zarn::testing
