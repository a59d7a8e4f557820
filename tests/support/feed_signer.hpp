// An Ed25519 key pair of a test's own, signing release manifests the way the publisher does:
// over the canonical form of every key but "signature".
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "update/feed.hpp"

namespace zarn::testing {

class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1) {
      ADD_FAILURE() << "cannot make an Ed25519 key";
      return;
    }
    public_ = base::Base64Encode({raw, len});
  }

  const std::string& publicKey() const { return public_; }

  // Raw signature over bytes, as base64.
  std::string signBytes(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1) {
      ADD_FAILURE() << "signing failed";
      return {};
    }
    return base::Base64Encode({sig, len});
  }

  // The document's text with a "signature" over its canonical form added.
  std::string sign(nlohmann::ordered_json doc) const {
    doc.erase("signature");
    auto parsed = update::ParseManifest(doc.dump());
    EXPECT_TRUE(parsed) << doc.dump();
    if (!parsed) return {};
    auto canonical = update::CanonicalManifest(*parsed);
    EXPECT_TRUE(canonical);
    if (!canonical) return {};
    doc["signature"] = signBytes(*canonical);
    return doc.dump(2);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string public_;
};

}  // namespace zarn::testing
