// Internals of the key-file format, shared by Store, its tests, the fuzzer and the benchmark.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/dir.hpp"
#include "base/error.hpp"
#include "base/secure.hpp"
#include "eth/key.hpp"

namespace zarn::keys {
class Store;
}

namespace zarn::keys::detail {

inline constexpr std::string_view kKind = "secp256k1";
inline constexpr std::string_view kCipher = "aes-256-gcm";
inline constexpr std::string_view kAADPrefix = "zarn-agent-key-v1:";
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Largest key file read; real ones are a few hundred bytes.
inline constexpr std::size_t kMaxKeyFileSize = std::size_t{64} * 1024;
// The scrypt working memory (128·r·(N + p + 2) bytes, as OpenSSL counts it) and work (N·r·p) a
// file may ask for: a 1 GiB table plus room for the p blocks, and 256 times the default work.
// The defaults need 32 MiB and 2^18. A file asking for more is refused, so that a hostile file
// cannot exhaust memory or hold the process for hours.
inline constexpr std::uint64_t kMaxScryptMemory =
    (std::uint64_t{1} << 30) + (std::uint64_t{1} << 24);
inline constexpr std::uint64_t kMaxScryptWork = std::uint64_t{1} << 26;

struct ScryptParams {
  std::int64_t n = 32768;
  std::int64_t r = 8;
  std::int64_t p = 1;
};

// The fields of a key file (and of the sealed inner document, which uses a subset). Absent
// fields read as zero or empty, and zero or empty optional fields are left out on writing.
struct KeyFile {
  std::int64_t v = 0;
  std::string kind;
  std::string purpose;
  std::string kdf;
  std::string cipher;
  std::int64_t n = 0;
  std::int64_t r = 0;
  std::int64_t p = 0;
  std::string salt;
  std::string nonce;
  std::string ct;
  SecureBytes key;  // "0x" + 64 hex digits
};

// Parses a key file's JSON. Known fields of the wrong type, and anything but a JSON object,
// give "key file is not a zarn-agent key"; unknown fields are ignored.
Result<KeyFile> ParseKeyFile(std::string_view text);

// The JSON library copies every string it reads into buffers that it frees unwiped, so the key
// text never goes through it. SplitKeyText finds the string value of each top-level "key"
// member, validates it as the library would (escapes, surrogate pairs, no raw control
// characters, strict UTF-8) and decodes the last one into key; rest is the text with those
// values blanked (""), for the library to parse. False when such a value is not a valid JSON
// string (the library would refuse the whole text).
bool SplitKeyText(std::string_view text, SecureBytes& key, std::string& rest);
// Appends s as a JSON string, written exactly as the library writes it into files (no ASCII
// escaping, invalid UTF-8 replaced by U+FFFD).
void AppendJSONString(SecureBytes& out, std::string_view s);

// The file's JSON value in field order, optional fields omitted when empty or zero. The value
// holds the key text in the JSON library's own strings, which are freed unwiped: for tests and
// the fuzzer only.
nlohmann::ordered_json KeyFileJSON(const KeyFile& file);
// The file's bytes: two-space indented JSON and a line feed, as the library would write
// KeyFileJSON; the key text is written by hand, never through the library.
SecureBytes EncodeKeyFile(const KeyFile& file);

// True when a file may ask scrypt for these costs (valid and within the caps above).
bool ScryptParamsAllowed(const ScryptParams& params);
// scrypt into a 32-byte key; refused parameters or a failing derivation give nothing.
bool DeriveKey(const SecureBytes& passphrase, std::span<const std::uint8_t> salt,
               const ScryptParams& params, SecureBytes& out);

// Seals inner-document bytes into an encrypted key file for purpose. Random-source and
// derivation failures are returned.
Result<KeyFile> Seal(std::string_view purpose, const SecureBytes& inner,
                     const SecureBytes& passphrase, const ScryptParams& params);

// Writes the key file of key as dir/name, never replacing an existing file ("key file already
// exists"). A null passphrase writes a plain file; an empty one is "passphrase file is empty".
Status WriteKeyFile(const base::Dir& dir, std::string_view name, std::string_view purpose,
                    const eth::Key& key, const SecureBytes* passphrase, const ScryptParams& params);

// Reads a key from file contents as Store::Open does, without touching the file system.
Result<eth::Key> OpenKeyFile(std::string_view contents, std::string_view purpose,
                             const SecureBytes* passphrase);

// Store::Create with chosen scrypt costs (tests use cheap ones).
Result<eth::Key> Create(const Store& store, std::string_view purpose, const SecureBytes* passphrase,
                        const ScryptParams& params);

}  // namespace zarn::keys::detail
