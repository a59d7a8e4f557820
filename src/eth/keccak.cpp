#include "eth/keccak.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zarn::eth {
namespace {

constexpr std::size_t kRate = 136;  // 1088 bits: Keccak-256's rate

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps, following lane 1.
constexpr unsigned kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                               27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr unsigned kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                              15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

constexpr std::uint64_t Rotl(std::uint64_t x, unsigned n) {
  return n == 0 ? x : (x << n) | (x >> (64 - n));
}

// One step of the combined rho and pi walk; expanded at compile time so every lane index is a
// constant and the state can stay in registers.
template <std::size_t I>
inline void RhoPiStep(std::uint64_t* a, std::uint64_t& t) {
  const std::uint64_t next = a[kPi[I]];
  a[kPi[I]] = Rotl(t, kRho[I]);
  t = next;
}

template <std::size_t... I>
inline void RhoPi(std::uint64_t* a, std::index_sequence<I...>) {
  std::uint64_t t = a[1];
  (RhoPiStep<I>(a, t), ...);
}

void Permute(std::array<std::uint64_t, 25>& state) {
  std::uint64_t a[25];
  std::memcpy(a, state.data(), sizeof a);
  for (const std::uint64_t rc : kRoundConstants) {
    // theta
    std::uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    RhoPi(a, std::make_index_sequence<24>());
    // chi
    for (int y = 0; y < 25; y += 5) {
      const std::uint64_t r0 = a[y], r1 = a[y + 1], r2 = a[y + 2], r3 = a[y + 3], r4 = a[y + 4];
      a[y] = r0 ^ (~r1 & r2);
      a[y + 1] = r1 ^ (~r2 & r3);
      a[y + 2] = r2 ^ (~r3 & r4);
      a[y + 3] = r3 ^ (~r4 & r0);
      a[y + 4] = r4 ^ (~r0 & r1);
    }
    // iota
    a[0] ^= rc;
  }
  std::memcpy(state.data(), a, sizeof a);
}

// XORs one full block into the state; lanes are little-endian, loaded byte by byte so the
// result does not depend on the host's byte order.
void Absorb(std::array<std::uint64_t, 25>& state, const std::uint8_t* block) {
  for (std::size_t lane = 0; lane < kRate / 8; ++lane) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | block[lane * 8 + static_cast<std::size_t>(b)];
    state[lane] ^= v;
  }
  Permute(state);
}

}  // namespace

void Keccak256::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (n == 0) return;  // p may be null
  if (used_ > 0) {
    const std::size_t take = std::min(n, kRate - used_);
    std::memcpy(buf_.data() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ < kRate) return;
    Absorb(state_, buf_.data());
    used_ = 0;
  }
  while (n >= kRate) {
    Absorb(state_, p);
    p += kRate;
    n -= kRate;
  }
  if (n > 0) {
    std::memcpy(buf_.data(), p, n);
    used_ = n;
  }
}

Hash256 Keccak256::finish() {
  // Original Keccak padding: 0x01 after the message, 0x80 in the block's last byte.
  std::memset(buf_.data() + used_, 0, kRate - used_);
  buf_[used_] ^= 0x01;
  buf_[kRate - 1] ^= 0x80;
  Absorb(state_, buf_.data());
  Hash256 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(state_[i / 8] >> (8 * (i % 8)));
  }
  state_.fill(0);
  buf_.fill(0);
  used_ = 0;
  return out;
}

Hash256 Keccak(std::span<const std::uint8_t> data) {
  Keccak256 h;
  h.update(data);
  return h.finish();
}

Hash256 Keccak(std::string_view data) {
  Keccak256 h;
  h.update(data);
  return h.finish();
}

}  // namespace zarn::eth
