/*
 * Reads and writes key files: JSON objects that hold a secp256k1 key either as plain text or
 * sealed with an scrypt-derived AES-256-GCM key. Parsing first runs SplitKeyText, which lifts the
 * string value of each top-level "key" member into SecureBytes and blanks it, and only then hands
 * the rest to nlohmann::json for the other fields. Encoding mirrors this: the library writes the
 * public fields and the key member is appended by hand. Sealing wraps an inner JSON document under
 * a random salt and nonce and a purpose-bound AAD. Opening parses the outer file, unseals it, and
 * parses the inner document with the same ParseKeyFile.
 */
#include "keys/keyfile.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"

namespace zarn::keys::detail {
namespace {

using json = nlohmann::json;

// One error for every malformed input, so wrong syntax, a wrong version or purpose, and a bad
// inner document all look alike to the caller.
Error NotAKeyFile() { return {ErrorCode::kFailed, "key file is not a zarn-agent key"}; }

// A missing or null field keeps its zero value; a field of another type fails the parse.
bool ReadInt(const json& obj, const char* name, std::int64_t& out) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  // An unsigned number above INT64_MAX, such as 2^63, fails the parse instead of wrapping to a
  // negative value.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  // Unsigned values were handled above, so this branch takes negative integers; a float such as
  // 1.0 falls through to false.
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

// Same absent-or-null rule as ReadInt; a number, bool, array or object fails.
bool ReadText(const json& obj, const char* name, std::string& out) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// The failure index for ScanString; a real result is always one past a closing quote, so it can
// never be npos.
constexpr std::size_t kNoString = std::string_view::npos;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at text[i]; -1 when they are not there.
int EscapedUnit(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = HexDigitValue(text[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Standard UTF-8 encoding of cp. For example, U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then
// 0x80|(0xE9&0x3F)=0xA9.
template <class Put>
void PutUTF8(std::uint32_t cp, Put& put) {
  if (cp < 0x80) {
    put(static_cast<char>(cp));
  } else if (cp < 0x800) {
    put(static_cast<char>(0xC0 | (cp >> 6)));
    put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    put(static_cast<char>(0xE0 | (cp >> 12)));
    put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    put(static_cast<char>(0xF0 | (cp >> 18)));
    put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    put(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), or, for an invalid one, 0 minus the number of bytes that belong to
// it (the first byte that does not fit is not counted, as a decoder would read it again).
int UTF8Sequence(std::string_view s, std::size_t i) {
  // Precondition: i < s.size(). For E0 80 80, lo is 0xA0, so the second byte fails at k=1 and the
  // result is -1: only the lead byte belongs to the bad sequence.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 would only start overlong two-byte forms, so they fall to the final else, together
  // with bare continuation bytes and F5 to FF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c == 0xE0) {
    len = 3;
    // A second byte of at least A0 after E0 rules out overlong three-byte forms.
    lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    len = 3;
  } else if (c == 0xED) {
    len = 3;
    // Capping the second byte at 9F after ED excludes the surrogates U+D800 to U+DFFF.
    hi = 0x9F;
  } else if (c == 0xF0) {
    len = 4;
    // A second byte of at least 90 after F0 rules out overlong four-byte forms.
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = 4;
  } else if (c == 0xF4) {
    len = 4;
    // Capping the second byte at 8F after F4 keeps code points at or below U+10FFFF.
    hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // A truncated tail counts in full. For "\xE2\x82" at the end, k=2 reaches the end and gives
    // -2.
    if (i + static_cast<std::size_t>(k) >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return -k;
  }
  return len;
}

// The JSON string that starts with the quote at text[i], checked as the JSON library's lexer
// checks it and decoded through put. The index after its closing quote, or kNoString.
template <class Put>
std::size_t ScanString(std::string_view text, std::size_t i, Put&& put) {
  // The caller guarantees that text[i] is the opening quote.
  ++i;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      // A backslash as the last byte leaves the string unterminated.
      if (i + 1 >= text.size()) return kNoString;
      const char e = text[i + 1];
      i += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          put(e);
          continue;
        case 'b':
          put('\b');
          continue;
        case 'f':
          put('\f');
          continue;
        case 'n':
          put('\n');
          continue;
        case 'r':
          put('\r');
          continue;
        case 't':
          put('\t');
          continue;
        case 'u':
          break;
        default:
          return kNoString;
      }
      int cp = EscapedUnit(text, i);
      if (cp < 0) return kNoString;
      i += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        if (i + 2 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return kNoString;
        const int low = EscapedUnit(text, i + 2);
        // A missing or malformed second escape makes EscapedUnit return -1, which also fails this
        // range test.
        if (low < 0xDC00 || low > 0xDFFF) return kNoString;
        i += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return kNoString;
      }
      PutUTF8(static_cast<std::uint32_t>(cp), put);
      continue;
    }
    // Raw control bytes below 0x20 must be escaped in JSON; the library refuses them, and so does
    // this scan.
    if (static_cast<unsigned char>(c) < 0x20) return kNoString;
    // Non-ASCII bytes pass through only as whole valid UTF-8 sequences, so the decoded text is
    // valid UTF-8.
    const int len = UTF8Sequence(text, i);
    if (len < 0) return kNoString;
    for (int k = 0; k < len; ++k) put(text[i + static_cast<std::size_t>(k)]);
    i += static_cast<std::size_t>(len);
  }
  // The text ended before the closing quote.
  return kNoString;
}

std::size_t SkipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && IsJSONSpace(text[i])) ++i;
  return i;
}

// Frees the cipher context on every return path of GCMSeal and GCMOpen.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The purpose goes into the authenticated data, so a file sealed for one purpose fails the tag
// check when opened for another.
std::string AAD(std::string_view purpose) {
  std::string aad(kAADPrefix);
  aad.append(purpose);
  return aad;
}

// AES-256-GCM: ciphertext followed by the tag.
std::optional<std::vector<std::uint8_t>> GCMSeal(const SecureBytes& key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::string_view aad, const SecureBytes& plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  int len = 0;
  // GCM ciphertext is as long as the plaintext, and the 16-byte tag is written right after it.
  std::vector<std::uint8_t> out(plain.size() + kTagSize);
  const auto* aadBytes = reinterpret_cast<const unsigned char*>(aad.data());
  // The cipher is chosen first and the IV length is set before the key and nonce are loaded; the
  // AAD then goes in as an update with no output buffer.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aadBytes, static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  int total = 0;
  // The update is skipped for empty plaintext, which leaves total at 0 and the tag at out[0].
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(),
                          static_cast<int>(plain.size())) != 1) {
      return std::nullopt;
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return std::nullopt;
  total += len;
  // The length check makes out.data() + total the exact place where the tag belongs.
  if (static_cast<std::size_t>(total) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + total) != 1) {
    return std::nullopt;
  }
  return out;
}

// Opens ciphertext-and-tag; any failure, authentication included, gives false.
bool GCMOpen(const SecureBytes& key, std::span<const std::uint8_t> nonce, std::string_view aad,
             std::span<const std::uint8_t> sealed, SecureBytes& plain) {
  // Opening requires the 12-byte nonce, and a sealed buffer shorter than one tag is refused before
  // any OpenSSL call.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return false;
  const std::size_t bodySize = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  const auto* aadBytes = reinterpret_cast<const unsigned char*>(aad.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aadBytes, static_cast<int>(aad.size())) != 1) {
    return false;
  }
  SecureBytes out(bodySize);
  int total = 0;
  if (bodySize > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(bodySize)) !=
        1) {
      return false;
    }
    total = len;
  }
  std::uint8_t tag[kTagSize];
  // The tag is the last 16 bytes. It is copied because the control call takes a non-const pointer,
  // while sealed is read-only.
  std::memcpy(tag, sealed.data() + bodySize, kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return false;
  }
  unsigned char last[kTagSize];
  // Final is where the tag is checked; a result of 0 or less means the key, nonce, AAD or data do
  // not match.
  if (EVP_DecryptFinal_ex(ctx.get(), last, &len) <= 0) return false;
  if (static_cast<std::size_t>(total) + static_cast<std::size_t>(len) != bodySize) return false;
  // plain is replaced only after authentication succeeds, so a failed open leaves it unchanged.
  plain = std::move(out);
  return true;
}

// {"v":1,"kind":"secp256k1","purpose":...,"key":"0x..."} without white space.
SecureBytes InnerDocument(std::string_view purpose, const SecureBytes& hexKey) {
  // Only the purpose goes through the library, with invalid UTF-8 replaced instead of thrown. The
  // key text is appended verbatim inside quotes, so it never enters the library's strings.
  const std::string quotedPurpose =
      json(std::string(purpose)).dump(-1, ' ', false, json::error_handler_t::replace);
  SecureBytes doc;
  doc.append(R"({"v":1,"kind":")");
  doc.append(kKind);
  doc.append(R"(","purpose":)");
  doc.append(quotedPurpose);
  doc.append(R"(,"key":")");
  doc.append(hexKey.view());
  doc.append(R"("})");
  return doc;
}

// Unsealing: every failure is the same refusal, so a caller learns nothing about the cause.
bool Unseal(const KeyFile& file, std::string_view purpose, const SecureBytes& passphrase,
            SecureBytes& inner) {
  // An absent cipher, another cipher, or n == 0 fails before any decoding or derivation.
  if (file.cipher != kCipher || file.n == 0) return false;
  const auto salt = base::Base64Decode(file.salt);
  const auto nonce = base::Base64Decode(file.nonce);
  const auto sealed = base::Base64Decode(file.ct);
  if (!salt || !nonce || !sealed) return false;
  SecureBytes key;
  // DeriveKey checks the costs against the caps first, so oversized n, r or p in a file fail here
  // without running scrypt.
  if (!DeriveKey(passphrase, *salt, ScryptParams{file.n, file.r, file.p}, key)) return false;
  return GCMOpen(key, *nonce, AAD(purpose), *sealed, inner);
}

}  // namespace

bool SplitKeyText(std::string_view text, SecureBytes& key, std::string& rest) {
  // Both outputs are reset first, so text without a key member leaves key empty.
  key.wipe();
  rest.clear();
  rest.reserve(text.size());
  // The library skips a byte order mark; anything but an object has no members to blank.
  std::size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  i = SkipSpace(text, i);
  // Text that is not an object goes to the library unchanged, and the library refuses it.
  if (i >= text.size() || text[i] != '{') {
    rest.assign(text);
    return true;
  }
  std::size_t copied = 0;  // text[0, copied) is in rest
  int depth = 0;
  // Up to the end of the top-level object: what follows is the library's to judge (it reads a
  // NUL there as the end of the text).
  while (i < text.size()) {
    const char c = text[i];
    if (c != '"') {
      // Strings are consumed whole by ScanString, so brackets inside them never change depth.
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) break;
      ++i;
      continue;
    }
    // A member name at the top level is compared with "key" without keeping any text.
    char name[4];
    std::size_t nameLen = 0;
    i = ScanString(text, i, [&](char b) {
      if (nameLen < sizeof name) name[nameLen] = b;
      ++nameLen;
    });
    // An invalid string anywhere before the end of the object fails the whole split.
    if (i == kNoString) return false;
    if (depth != 1 || nameLen != 3 || std::string_view(name, 3) != "key") continue;
    std::size_t v = SkipSpace(text, i);
    // A "key" whose value is not a string stays in rest, so the library sees it and ParseKeyFile
    // rejects its type.
    if (v >= text.size() || text[v] != ':') continue;
    v = SkipSpace(text, v + 1);
    if (v >= text.size() || text[v] != '"') continue;
    // Checked first, then decoded into storage of the right size (decoding never grows it).
    const std::size_t end = ScanString(text, v, [](char) {});
    if (end == kNoString) return false;
    SecureBytes value;
    // The decoded value is never longer than its raw JSON span, so this reservation holds the
    // whole key.
    value.reserve(end - v);
    ScanString(text, v,
               [&](char b) { value.append(reinterpret_cast<const std::uint8_t*>(&b), 1); });
    // A later top-level "key" member replaces an earlier one.
    key = std::move(value);
    // Example: {"key":"0xab"} gives rest {"key":""}. The text up to the opening quote is copied,
    // "" is written, and copying resumes after the closing quote.
    rest.append(text.substr(copied, v - copied));
    rest.append("\"\"");
    copied = end;
    i = end;
  }
  // Whatever follows, including bytes after the object, goes to the library to judge.
  rest.append(text.substr(copied));
  return true;
}

void AppendJSONString(SecureBytes& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  out.reserve(out.size() + s.size() + 2);
  out.append("\"");
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int len = UTF8Sequence(s, i);
    // Example: "a\xE2\x82X" has E2 82 return -2, so one U+FFFD replaces both bytes and X is then
    // read normally.
    if (len < 0) {
      // One replacement per invalid sequence; the byte that broke it starts the next one.
      out.append(kReplacement);
      i += static_cast<std::size_t>(-len);
      continue;
    }
    if (len > 1) {
      out.append(s.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0x0F]};
          out.append(std::string_view(esc, sizeof esc));
        } else {
          out.append(std::string_view(reinterpret_cast<const char*>(&c), 1));
        }
    }
  }
  out.append("\"");
}

Result<KeyFile> ParseKeyFile(std::string_view text) {
  KeyFile file;
  std::string rest;
  if (!SplitKeyText(text, file.key, rest)) return Fail(NotAKeyFile());
  // This parse does not throw; a syntax error yields a discarded value.
  json doc = json::parse(rest.begin(), rest.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    file.key.wipe();
    return Fail(NotAKeyFile());
  }
  // The library saw the key's type, with its text blanked; a later null or missing member
  // leaves no key.
  const auto key = doc.find("key");
  // Only a string, a null or an absent key is accepted; a number, object or array fails the parse.
  bool ok = key == doc.end() || key->is_null() || key->is_string();
  if (key == doc.end() || key->is_null()) file.key.wipe();
  if (ok && key != doc.end() && key->is_string() && !key->get_ref<const std::string&>().empty()) {
    // Every top-level string member named "key" was blanked; this cannot be.
    Cleanse(key->get_ref<std::string&>());
    ok = false;
  }
  // The chain stops at the first mistyped field, and fields after it are left unread.
  ok = ok && ReadInt(doc, "v", file.v) && ReadText(doc, "kind", file.kind) &&
       ReadText(doc, "purpose", file.purpose) && ReadText(doc, "kdf", file.kdf) &&
       ReadText(doc, "cipher", file.cipher) && ReadInt(doc, "n", file.n) &&
       ReadInt(doc, "r", file.r) && ReadInt(doc, "p", file.p) && ReadText(doc, "salt", file.salt) &&
       ReadText(doc, "nonce", file.nonce) && ReadText(doc, "ct", file.ct);
  // The key is wiped on every failure path, so a failed parse never returns secret bytes.
  if (!ok) {
    file.key.wipe();
    return Fail(NotAKeyFile());
  }
  return file;
}

namespace {

// Every field but the key, in file order.
nlohmann::ordered_json PublicFieldsJSON(const KeyFile& file) {
  // ordered_json keeps insertion order. v, kind, purpose and kdf are always written, so the object
  // is never empty, and EncodeKeyFile relies on that.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["v"] = file.v;
  out["kind"] = file.kind;
  out["purpose"] = file.purpose;
  out["kdf"] = file.kdf;
  if (!file.cipher.empty()) out["cipher"] = file.cipher;
  if (file.n != 0) out["n"] = file.n;
  if (file.r != 0) out["r"] = file.r;
  if (file.p != 0) out["p"] = file.p;
  if (!file.salt.empty()) out["salt"] = file.salt;
  if (!file.nonce.empty()) out["nonce"] = file.nonce;
  if (!file.ct.empty()) out["ct"] = file.ct;
  return out;
}

}  // namespace

nlohmann::ordered_json KeyFileJSON(const KeyFile& file) {
  auto out = PublicFieldsJSON(file);
  // Copies the key into a plain std::string; KeyFileJSON is for tests and the fuzzer only.
  if (!file.key.empty()) out["key"] = std::string(file.key.view());
  return out;
}

SecureBytes EncodeKeyFile(const KeyFile& file) {
  // The library writes every field but the key; the key member goes in last by hand, as the
  // library would have written it.
  const std::string text = base::DumpFileJSON(PublicFieldsJSON(file));
  // Without a key, the library's text is the whole file.
  if (file.key.empty()) return SecureBytes(std::string_view(text));
  // The code assumes the dumped text ends with the closing brace on its own line followed by a
  // line feed.
  constexpr std::string_view kClose = "\n}\n";  // the object has four fields at least
  SecureBytes out;
  // The fixed text added around the key is 13 bytes: the separator, the member name and the two
  // quotes.
  out.reserve(text.size() + file.key.size() + 16);
  // Example: ...\n  "kdf": "none"\n}\n becomes ...\n  "kdf": "none",\n  "key": "0x..."\n}\n.
  out.append(std::string_view(text).substr(0, text.size() - kClose.size()));
  out.append(",\n  \"key\": ");
  AppendJSONString(out, file.key.view());
  out.append(kClose);
  return out;
}

bool ScryptParamsAllowed(const ScryptParams& params) {
  const auto [n, r, p] = params;
  // n must be a power of two of at least 2; for the default 32768, n & (n-1) is 0.
  if (n < 2 || (n & (n - 1)) != 0 || r < 1 || p < 1) return false;
  // Each factor stays below 2^24 here, so the products below cannot overflow.
  constexpr auto kMaxFactor = static_cast<std::int64_t>(kMaxScryptMemory / 128);
  if (n > kMaxFactor || r > kMaxFactor || p > kMaxFactor) return false;
  const auto un = static_cast<std::uint64_t>(n);
  const auto ur = static_cast<std::uint64_t>(r);
  const auto up = static_cast<std::uint64_t>(p);
  // Defaults: 128·8·(32768+1+2) = 33,557,504 bytes, about 32 MiB.
  if (128 * ur * (un + up + 2) > kMaxScryptMemory) return false;
  // The division avoids a three-way product. Because n·r·p ≤ W exactly when n·r ≤ ⌊W/p⌋, the
  // defaults give 262144 ≤ 2^26.
  return un * ur <= kMaxScryptWork / up;
}

bool DeriveKey(const SecureBytes& passphrase, std::span<const std::uint8_t> salt,
               const ScryptParams& params, SecureBytes& out) {
  if (!ScryptParamsAllowed(params)) return false;
  SecureBytes key(32);
  if (!base::Scrypt(passphrase.span(), salt, static_cast<std::uint64_t>(params.n),
                    static_cast<std::uint64_t>(params.r), static_cast<std::uint64_t>(params.p),
                    {key.data(), key.size()})) {
    return false;
  }
  // out is replaced only on success.
  out = std::move(key);
  return true;
}

Result<KeyFile> Seal(std::string_view purpose, const SecureBytes& inner,
                     const SecureBytes& passphrase, const ScryptParams& params) {
  // Each Seal call draws a fresh salt and nonce, so the same passphrase and input never yield the
  // same ciphertext.
  std::uint8_t salt[kSaltSize];
  std::uint8_t nonce[kNonceSize];
  if (auto st = base::RandomBytes(salt); !st) return Fail(st.error());
  if (auto st = base::RandomBytes(nonce); !st) return Fail(st.error());
  SecureBytes key;
  if (!DeriveKey(passphrase, salt, params, key)) return Fail("scrypt key derivation failed");
  auto sealed = GCMSeal(key, nonce, AAD(purpose), inner);
  if (!sealed) return Fail("aes-256-gcm sealing failed");

  // The file records the scrypt costs and salt so that Unseal can derive the same key again.
  KeyFile file;
  file.v = 1;
  file.kind = kKind;
  file.purpose = purpose;
  file.kdf = "scrypt";
  file.cipher = kCipher;
  file.n = params.n;
  file.r = params.r;
  file.p = params.p;
  file.salt = base::Base64Encode(salt);
  file.nonce = base::Base64Encode(nonce);
  file.ct = base::Base64Encode(*sealed);
  return file;
}

Status WriteKeyFile(const base::Dir& dir, std::string_view name, std::string_view purpose,
                    const eth::Key& key, const SecureBytes* passphrase,
                    const ScryptParams& params) {
  const SecureBytes scalar = key.Scalar();
  SecureBytes hexKey = eth::ScalarHex(scalar);

  KeyFile file;
  // A null passphrase writes kdf "none" with the hex key stored in the file itself.
  if (passphrase == nullptr) {
    file.v = 1;
    file.kind = kKind;
    file.purpose = purpose;
    file.kdf = "none";
    file.key = std::move(hexKey);
  } else if (passphrase->empty()) {
    return Fail("passphrase file is empty");
  } else {
    // For an encrypted file, the key lives only in the sealed inner document; the outer file has
    // no key member.
    const SecureBytes inner = InnerDocument(purpose, hexKey);
    auto sealed = Seal(purpose, inner, *passphrase, params);
    if (!sealed) return Fail(sealed.error());
    file = std::move(*sealed);
  }

  const SecureBytes bytes = EncodeKeyFile(file);
  // Owner-only permissions, and an existing file is never replaced; the resulting kExists is
  // turned into the key-file-exists error.
  auto st = dir.writeAtomic(name, bytes.view(), 0600, {.noReplace = true});
  if (!st && st.error().Is(ErrorCode::kExists)) return Fail(ErrKeyFileExists());
  return st;
}

Result<eth::Key> OpenKeyFile(std::string_view contents, std::string_view purpose,
                             const SecureBytes* passphrase) {
  auto file = ParseKeyFile(contents);
  if (!file) return Fail(file.error());
  // The version and purpose must match before any decryption is tried.
  if (file->v != 1 || file->purpose != purpose) return Fail(NotAKeyFile());

  if (file->kdf == "scrypt") {
    // A missing or empty passphrase is refused in the same way as a wrong one.
    if (passphrase == nullptr || passphrase->empty()) return Fail(ErrPassphraseRefused());
    SecureBytes plain;
    if (!Unseal(*file, purpose, *passphrase, plain)) return Fail(ErrPassphraseRefused());
    // The inner document goes through the same parser, and its purpose is checked again, this time
    // inside the authenticated data.
    auto inner = ParseKeyFile(plain.view());
    if (!inner || inner->purpose != purpose || inner->key.empty()) return Fail(NotAKeyFile());
    return eth::KeyFromHex(inner->key.view());
  }
  // kdf "none" or an absent kdf reads the key from the outer file; an empty key is left for
  // KeyFromHex to refuse.
  if (file->kdf == "none" || file->kdf.empty()) return eth::KeyFromHex(file->key.view());
  // An unknown kdf is refused as not a key file.
  return Fail(NotAKeyFile());
}

}  // namespace zarn::keys::detail
