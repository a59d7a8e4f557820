// zarn-release keygen KEYFILE
//   Writes a new Ed25519 private key (PKCS#8 PEM, mode 0600, never over an existing file) and
//   prints its public key as the base64 text that the program's feed key setting takes.
// zarn-release pubkey KEYFILE
//   Prints the public key of an existing private key file.
// zarn-release sign --key KEYFILE --version V --url URL --package FILE --arch ARCH
//                   [--changelog KEY=TEXT]... [--expires TIME]
//   Prints the release manifest, signed over its canonical form. The package's size and
//   SHA-256 are computed from FILE. With --expires (RFC 3339, for example
//   2025-07-01T00:00:00Z; written in UTC) the manifest says when it becomes stale: machines
//   install nothing from it after that time, so it must be signed again before then. The result
//   is checked with the program's own verification before it is printed. KEYFILE may be either
//   key a deployment accepts, its feed key or its rotation key: the manifest carries one
//   signature, by the key given.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/secure.hpp"
#include "base/time.hpp"
#include "update/feed.hpp"

namespace {

using zarn::Fail;
using zarn::Result;
using zarn::SecureBytes;
using zarn::Status;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kMaxKeyFile = 16 * 1024;

constexpr std::string_view kUsage =
    "usage: zarn-release keygen KEYFILE\n"
    "       zarn-release pubkey KEYFILE\n"
    "       zarn-release sign --key KEYFILE --version V --url URL --package FILE --arch ARCH\n"
    "                         [--changelog KEY=TEXT]... [--expires TIME]\n";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<std::string> PublicKeyText(EVP_PKEY* key) {
  std::uint8_t raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) {
    return Fail("cannot read the public key");
  }
  return zarn::base::Base64Encode({raw, len});
}

Result<Pkey> LoadKey(const std::string& path) {
  auto pem = zarn::base::ReadFileSecure(path, kMaxKeyFile);
  if (!pem) return Fail(pem.error());
  if (pem->size() > kMaxKeyFile) return Fail(path + ": not a key file");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return Fail("out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail(path + ": not an Ed25519 private key");
  }
  return key;
}

int Keygen(const std::string& path) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) {
    std::fprintf(stderr, "zarn-release: key generation failed\n");
    return kExitFailure;
  }
  // Secure-heap memory is wiped when the BIO is freed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    std::fprintf(stderr, "zarn-release: cannot encode the key\n");
    return kExitFailure;
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) {
    std::fprintf(stderr, "zarn-release: cannot encode the key\n");
    return kExitFailure;
  }
  zarn::base::WriteOptions once;
  once.noReplace = true;
  if (auto st = zarn::base::WriteAtomic(path, std::string_view(data, static_cast<std::size_t>(len)),
                                        0600, once);
      !st) {
    std::fprintf(stderr, "zarn-release: %s\n", st.error().text.c_str());
    return kExitFailure;
  }
  auto pub = PublicKeyText(key.get());
  if (!pub) {
    std::fprintf(stderr, "zarn-release: %s\n", pub.error().text.c_str());
    return kExitFailure;
  }
  std::printf("%s\n", pub->c_str());
  return 0;
}

int Pubkey(const std::string& path) {
  auto key = LoadKey(path);
  auto pub = key ? PublicKeyText(key->get()) : Result<std::string>(Fail(key.error()));
  if (!pub) {
    std::fprintf(stderr, "zarn-release: %s\n", pub.error().text.c_str());
    return kExitFailure;
  }
  std::printf("%s\n", pub->c_str());
  return 0;
}

Result<std::string> SignEd25519(EVP_PKEY* key, std::string_view msg) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // Pure Ed25519: no digest, one-shot.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1 ||
      len != sizeof sig) {
    return Fail("signing failed");
  }
  return zarn::base::Base64Encode({sig, len});
}

struct SignArgs {
  std::string key, version, url, package, arch;
  std::map<std::string, std::string> changelog;
  std::string expires;  // RFC 3339; empty: the manifest never expires
};

// --name value or --name=value; the changelog option may repeat.
Result<SignArgs> ParseSignArgs(const std::vector<std::string>& args) {
  SignArgs out;
  std::map<std::string, std::string*> fields = {{"key", &out.key},
                                                {"version", &out.version},
                                                {"url", &out.url},
                                                {"package", &out.package},
                                                {"arch", &out.arch}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.substr(0, 2) != "--") return Fail("unexpected argument " + args[i]);
    a.remove_prefix(2);
    std::string name(a), value;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = std::string(a.substr(0, eq));
      value = std::string(a.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail("--" + name + " needs a value");
    }
    if (name == "changelog") {
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return Fail("--changelog takes KEY=TEXT");
      if (!out.changelog.emplace(value.substr(0, eq), value.substr(eq + 1)).second) {
        return Fail("changelog key " + value.substr(0, eq) + " given twice");
      }
      continue;
    }
    if (name == "expires") {
      if (!out.expires.empty()) return Fail("--expires given twice");
      if (value.empty()) return Fail("--expires needs a time");
      out.expires = value;
      continue;
    }
    auto it = fields.find(name);
    if (it == fields.end()) return Fail("unknown option --" + name);
    *it->second = value;
  }
  for (const auto& [name, field] : fields) {
    if (field->empty()) return Fail("--" + name + " is required");
  }
  return out;
}

// The expiry as the manifest carries it: RFC 3339 in UTC, whole seconds. A time already past
// would make a manifest that no machine takes.
Result<std::string> ExpiresText(const std::string& given) {
  const auto at = zarn::base::ParseRFC3339(given);
  if (!at) return Fail("--expires takes an RFC 3339 time such as 2025-07-01T00:00:00Z");
  if (*at <= std::chrono::system_clock::now()) return Fail("--expires " + given + " has passed");
  return zarn::base::FormatRFC3339UTC(std::chrono::system_clock::to_time_t(*at));
}

int Sign(const std::vector<std::string>& rawArgs) {
  auto fail = [](const std::string& why, int code = kExitFailure) {
    std::fprintf(stderr, "zarn-release: %s\n", why.c_str());
    if (code == kExitUsage) std::fputs(kUsage.data(), stderr);
    return code;
  };
  auto args = ParseSignArgs(rawArgs);
  if (!args) return fail(args.error().text, kExitUsage);
  std::string expires;
  if (!args->expires.empty()) {
    auto text = ExpiresText(args->expires);
    if (!text) return fail(text.error().text, kExitUsage);
    expires = *text;
  }
  auto key = LoadKey(args->key);
  if (!key) return fail(key.error().text);
  auto pub = PublicKeyText(key->get());
  if (!pub) return fail(pub.error().text);

  auto package = zarn::base::ReadFileLimited(
      args->package, static_cast<std::size_t>(zarn::update::kMaxPackageSize));
  if (!package) return fail(package.error().text);
  if (package->size() > static_cast<std::size_t>(zarn::update::kMaxPackageSize)) {
    return fail(args->package + ": larger than 64 MiB");
  }

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = args->version;
  doc["url"] = args->url;
  doc["sha256"] = zarn::update::SumHex(*package);
  doc["size"] = static_cast<std::int64_t>(package->size());
  doc["arch"] = args->arch;
  if (!args->changelog.empty()) doc["changelog"] = args->changelog;
  if (!expires.empty()) doc["expires"] = expires;

  // Sign exactly what a verifier computes from the published text.
  std::string text;
  try {
    text = doc.dump();
  } catch (const std::exception& e) {
    return fail(std::string("bad text: ") + e.what());
  }
  auto parsed = zarn::update::ParseManifest(text);
  if (!parsed) return fail(parsed.error().text);
  auto canonical = zarn::update::CanonicalManifest(*parsed);
  if (!canonical) return fail(canonical.error().text);
  auto sig = SignEd25519(key->get(), *canonical);
  if (!sig) return fail(sig.error().text);
  doc["signature"] = *sig;

  const std::string out = zarn::base::DumpFileJSON(doc);
  if (auto checked = zarn::update::Verify(out, *pub); !checked) {
    return fail("the program would refuse this manifest: " + checked.error().text);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "keygen") return Keygen(args[1]);
  if (args.size() == 2 && args[0] == "pubkey") return Pubkey(args[1]);
  if (!args.empty() && args[0] == "sign") {
    return Sign(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::fputs(kUsage.data(), stderr);
  return kExitUsage;
}
