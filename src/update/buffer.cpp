/*
 * Reserves capacity in a string, then asks madvise for huge pages over the whole 2 MiB-aligned
 * pages inside it and ignores any failure.
 */
#include "update/buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace zarn::update::detail {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

}  // namespace

void ReserveLarge(std::string& s, std::size_t n) {
  s.reserve(n);
  const auto begin = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + s.capacity()) & ~(kHugePage - 1);
  // Under one aligned page: no advice.
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

}  // namespace zarn::update::detail
