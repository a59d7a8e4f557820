// Packages are checked against the signed digest before they are unpacked, but the reader must
// still survive any bytes: arbitrary archives through ExtractBinary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view package(reinterpret_cast<const char*>(data), size);
  const auto exe = zarn::update::ExtractBinary(package);
  if (!exe) {
    if (exe.error().text.empty()) std::abort();
    return 0;
  }
  if (exe->size() > static_cast<std::size_t>(zarn::update::kMaxPackageSize)) std::abort();
  // A bare executable comes back unchanged.
  if (package.substr(0, 4) ==
          "\x7f"
          "ELF" &&
      *exe != package)
    std::abort();
  return 0;
}
