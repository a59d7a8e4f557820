// A fresh directory under the system temporary folder, removed with its contents.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zarn::keys::testing {

class TempDir {
 public:
  // mkdtemp replaces XXXXXX in place with a unique suffix and creates the directory with mode
  // 0700; on failure path_ stays empty.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-keys-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Errors go into ec and are ignored, so the destructor never throws; an empty path skips
    // removal.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Joins the two parts with a plain "/" as text; name is not checked.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void Put(const std::string& path, std::string_view bytes) {
  // trunc makes each Put replace the whole file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zarn::keys::testing
