/*
 * Checks Keccak-256 against fixed digests through three routes: the string overload, the byte-span
 * overload, and the incremental hasher. The lengths sit on both sides of the 136-byte rate and of
 * twice the rate (135/136/137 and 271/272/273). These are the places where the padding moves into
 * an extra block. The incremental test feeds the same data in chunks of many sizes and must
 * reproduce the one-shot digest, including for empty input.
 */
#include "eth/keccak.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"

namespace zarn::eth {
namespace {

std::string Hex(const Hash256& h) { return base::HexEncode(h); }

struct Vector {
  std::string input;
  const char* digest;
};

// "" and "abc" are the published Keccak-256 values; the repeated-'a' lengths straddle the
// 136-byte rate and were cross-checked with ethers' keccak256.
TEST(Keccak, KnownVectors) {
  const Vector vectors[] = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"The quick brown fox jumps over the lazy dog",
       "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
      {std::string(1, 'a'), "3ac225168df54212a25c1c01fd35bebfea408fdac2e31ddd6f80a4bbf9a5f1cb"},
      {std::string(135, 'a'), "34367dc248bbd832f4e3e69dfaac2f92638bd0bbd18f2912ba4ef454919cf446"},
      {std::string(136, 'a'), "a6c4d403279fe3e0af03729caada8374b5ca54d8065329a3ebcaeb4b60aa386e"},
      {std::string(137, 'a'), "d869f639c7046b4929fc92a4d988a8b22c55fbadb802c0c66ebcd484f1915f39"},
      {std::string(271, 'a'), "132f47effd6c8b1b299efa53fe68aece77ec8ae4eb2e294f668eec94f76001e1"},
      {std::string(272, 'a'), "cf7fcd4f705ee749930d19ca84561a9bf62516bd90a471545fa2f49fdc7e63c8"},
      {std::string(273, 'a'), "5a7b8187d2778e614097fac3097573de1fee4d972304d3360796a857029bb176"},
      {std::string(1024, 'a'), "a01671e20a68888610c1f7b1259f6f0fd670c89a516c34797068f8c6c14d1c0e"},
  };
  for (const auto& v : vectors) {
    // Labels any failure with the input length, since the inputs themselves are long runs of 'a'.
    SCOPED_TRACE(v.input.size());
    EXPECT_EQ(Hex(Keccak(v.input)), v.digest);
    // Both overloads must agree on the same bytes.
    EXPECT_EQ(Hex(Keccak(base::AsBytes(v.input))), v.digest);
  }
}

TEST(Keccak, EmptySpanWithNullData) {
  // A default-constructed span has null data and size zero; its digest must equal that of the
  // empty string above.
  EXPECT_EQ(Hex(Keccak(std::span<const std::uint8_t>())),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

// Feeding the same bytes in pieces of every awkward size gives the one-shot digest.
TEST(Keccak, IncrementalMatchesOneShot) {
  std::string data;
  // Bytes i * 131 + 7, truncated to char, give deterministic varied content, so a byte fed out of
  // order changes the digest.
  for (int i = 0; i < 700; ++i) data.push_back(static_cast<char>(i * 131 + 7));
  // With total 0 the feeding loop never runs, so only the empty update reaches finish.
  for (const std::size_t total : {0UL, 1UL, 135UL, 136UL, 137UL, 272UL, 700UL}) {
    const std::string_view whole(data.data(), total);
    const Hash256 expected = Keccak(whole);
    for (const std::size_t chunk : {1UL, 7UL, 135UL, 136UL, 137UL, 300UL}) {
      Keccak256 h;
      // substr clamps the last piece: total 137 with chunk 136 feeds 136 bytes and then 1.
      for (std::size_t off = 0; off < total; off += chunk) h.update(whole.substr(off, chunk));
      h.update(std::string_view());  // empty updates change nothing
      EXPECT_EQ(h.finish(), expected) << "total " << total << " chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace zarn::eth
