// Keccak-256 as Ethereum uses it (original Keccak padding 0x01, not SHA3-256's 0x06).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarn::eth {

using Hash256 = std::array<std::uint8_t, 32>;

class Keccak256 {
 public:
  Keccak256() = default;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  Hash256 finish();  // the hasher must not be used afterwards

 private:
  std::array<std::uint64_t, 25> state_{};
  std::array<std::uint8_t, 136> buf_{};
  std::size_t used_ = 0;
};

Hash256 Keccak(std::span<const std::uint8_t> data);
Hash256 Keccak(std::string_view data);

}  // namespace zarn::eth
