/*
 * Exercises Store, which maps a purpose ("ledger" or "wallet") to <dir>/<purpose>.key and creates
 * or opens secp256k1 agent keys there. A key is stored either as plain JSON or sealed with scrypt
 * and AES-256-GCM under a passphrase. The StoreTest fixture gives each test a fresh temporary
 * directory, plus helpers that seal a fixed key at a chosen scrypt cost through
 * detail::WriteKeyFile or plant raw bytes at the ledger path. The tests pin the exact on-disk
 * layout and file modes, and check that every damaged seal or bad cost reads as a refused
 * passphrase. Malformed documents read as not a key instead, and an existing file is never
 * replaced, even by racing creators.
 */
#include "keys/store.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "keys/keyfile.hpp"
#include "support/temp_dir.hpp"

namespace zarn::keys {
namespace {

using nlohmann::ordered_json;
using zarn::testing::Put;
using zarn::testing::Slurp;
using zarn::testing::TempDir;

// Sets n=16, r=8, p=1 (field order as shown by the {1024, 4, 2} test). This is far below the
// n=32768 that Create writes, so tests that seal keys stay fast.
constexpr detail::ScryptParams kCheap{16, 8, 1};
// Expected text for any document that is not a valid key for the purpose being opened.
constexpr const char* kNotKey = "key file is not a zarn-agent key";
// Expected text for wrong or missing passphrases and for every damaged or unacceptable seal, so
// these cases cannot be told apart from outside.
constexpr const char* kRefused = "key passphrase was refused";

// Returns the 32-byte private scalar as hex without a 0x prefix; it is used both to compare keys
// and to search raw file text.
std::string ScalarHex(const eth::Key& key) { return base::HexEncode(key.Scalar().span()); }

// Keeps only the permission bits, so for example 0100600 for a regular file becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists names except . and .. in readdir order; a directory that cannot be opened yields an empty
// list.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// Returns top-level keys in document order, which ordered_json preserves, so a file's field order
// can be compared exactly.
std::vector<std::string> FieldNames(const ordered_json& doc) {
  std::vector<std::string> names;
  for (const auto& item : doc.items()) names.push_back(item.key());
  return names;
}

// The code defaults to kFailed, which is the code for unknown-purpose, not-a-key and scalar
// errors; refusals and existing files pass their own codes.
void ExpectError(const Result<eth::Key>& got, std::string_view text,
                 ErrorCode code = ErrorCode::kFailed) {
  ASSERT_FALSE(got.has_value()) << "opened " << got->Address();
  EXPECT_EQ(got.error().text, text);
  EXPECT_EQ(got.error().code, code);
}

class StoreTest : public ::testing::Test {
 protected:
  // tmp_ is declared before store_ and so is constructed first, which this initializer needs;
  // <tmp>/keys itself does not exist until something creates it.
  StoreTest() : store_(tmp_ / "keys") {}

  // A fixed key, sealed with a cheap scrypt cost unless params say otherwise.
  eth::Key FixedKey() {
    // The scalar is 64 hex ones, so every call yields the same key and addresses can be compared
    // across files.
    auto key = eth::KeyFromHex(std::string(64, '1'));
    EXPECT_TRUE(key.has_value());
    return *key;
  }
  // Creates the store directory (0700, with parents), then seals FixedKey through WriteKeyFile
  // instead of Create so the scrypt cost can be chosen. It returns the target path.
  std::string WriteEncrypted(std::string_view purpose, const SecureBytes& pass,
                             detail::ScryptParams params = kCheap) {
    EXPECT_TRUE(base::MakeDir(store_.dir(), 0700, true).has_value());
    const std::string path = *store_.Path(purpose);
    auto st = detail::WriteKeyFile(*base::Dir::Open(store_.dir()), *store_.FileName(purpose),
                                   purpose, FixedKey(), &pass, params);
    EXPECT_TRUE(st.has_value()) << st.error().text;
    return path;
  }
  // Writes bytes verbatim to ledger.key, so tests can plant any content, even text that is not
  // JSON, exactly where Open reads.
  void WriteLedger(std::string_view bytes) {
    ASSERT_TRUE(base::MakeDir(store_.dir(), 0700, true).has_value());
    Put(*store_.Path("ledger"), bytes);
  }

  TempDir tmp_;
  Store store_;
  // The refusal test varies this by a single trailing space or line feed.
  const SecureBytes pass_{std::string_view("correct horse")};
};

TEST_F(StoreTest, PathsByPurpose) {
  EXPECT_EQ(*store_.Path("ledger"), tmp_ / "keys/ledger.key");
  EXPECT_EQ(*store_.Path("wallet"), tmp_ / "keys/wallet.key");
  // Purposes match exactly: other case, a .key suffix, the empty string and unknown names are all
  // rejected alike by Path, Create and Open.
  for (const char* purpose : {"", "Ledger", "ledger.key", "other"}) {
    SCOPED_TRACE(purpose);
    ASSERT_FALSE(store_.Path(purpose).has_value());
    EXPECT_EQ(store_.Path(purpose).error().text, "unknown key purpose");
    ExpectError(store_.Create(purpose, nullptr), "unknown key purpose");
    ExpectError(store_.Open(purpose, nullptr), "unknown key purpose");
  }
  // A rejected purpose creates nothing, not even the store directory.
  EXPECT_FALSE(base::Exists(store_.dir()));
}

TEST_F(StoreTest, PlainFileLayoutModesAndRoundTrip) {
  // Parents are created, and an existing directory with a looser mode is tightened.
  const Store nested(tmp_ / "a/b/keys");
  auto key = nested.Create("ledger", nullptr);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  const std::string path = *nested.Path("ledger");
  // A plain file stores the scalar itself, with fields in fixed order, a two-space indent and one
  // final line feed.
  EXPECT_EQ(Slurp(path),
            "{\n"
            "  \"v\": 1,\n"
            "  \"kind\": \"secp256k1\",\n"
            "  \"purpose\": \"ledger\",\n"
            "  \"kdf\": \"none\",\n"
            "  \"key\": \"0x" +
                ScalarHex(*key) + "\"\n}\n");
  // The key file is owner read/write only, and the directory it created is owner-only.
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(nested.dir()), 0700);

  // A passphrase, empty or not, is ignored by plain files.
  const SecureBytes empty;
  for (const SecureBytes* pass : {static_cast<const SecureBytes*>(nullptr), &pass_, &empty}) {
    auto opened = nested.Open("ledger", pass);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(opened->Address(), key->Address());
    EXPECT_EQ(ScalarHex(*opened), ScalarHex(*key));
  }

  // chmod makes the mode exactly 0755 whatever the umask, so the check below proves that Create
  // tightens an existing looser directory to 0700.
  ASSERT_EQ(::mkdir(store_.dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(store_.dir().c_str(), 0755), 0);
  ASSERT_TRUE(store_.Create("wallet", nullptr).has_value());
  EXPECT_EQ(ModeOf(store_.dir()), 0700);
  EXPECT_TRUE(store_.Open("wallet", nullptr).has_value());
}

// The one test that pays for the real scrypt cost, twice.
TEST_F(StoreTest, EncryptedFileLayoutAndRoundTrip) {
  // With a passphrase, Create seals at the full cost of n=32768, r=8, p=1.
  auto key = store_.Create("ledger", &pass_);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  const std::string path = *store_.Path("ledger");
  const std::string text = Slurp(path);
  EXPECT_EQ(ModeOf(path), 0600);

  const auto doc = ordered_json::parse(text);
  // Fields come in a fixed order: header, cipher and scrypt cost, then the base64 salt, nonce and
  // ciphertext.
  EXPECT_EQ(FieldNames(doc), (std::vector<std::string>{"v", "kind", "purpose", "kdf", "cipher", "n",
                                                       "r", "p", "salt", "nonce", "ct"}));
  EXPECT_EQ(base::DumpFileJSON(doc), text);  // two-space indent and one final line feed
  EXPECT_EQ(doc["v"], 1);
  EXPECT_EQ(doc["kind"], "secp256k1");
  EXPECT_EQ(doc["purpose"], "ledger");
  EXPECT_EQ(doc["kdf"], "scrypt");
  EXPECT_EQ(doc["cipher"], "aes-256-gcm");
  EXPECT_EQ(doc["n"], 32768);
  EXPECT_EQ(doc["r"], 8);
  EXPECT_EQ(doc["p"], 1);
  EXPECT_EQ(base::Base64Decode(doc["salt"].get<std::string>())->size(), 16u);
  EXPECT_EQ(base::Base64Decode(doc["nonce"].get<std::string>())->size(), 12u);
  // The sealed plaintext is compact JSON holding the scalar. ct is that length plus the 16-byte
  // GCM tag, which pins the exact inner layout.
  const std::string inner =
      R"({"v":1,"kind":"secp256k1","purpose":"ledger","key":"0x)" + ScalarHex(*key) + R"("})";
  EXPECT_EQ(base::Base64Decode(doc["ct"].get<std::string>())->size(), inner.size() + 16);
  // The scalar must appear nowhere in the file text.
  EXPECT_EQ(text.find(ScalarHex(*key)), std::string::npos);

  auto opened = store_.Open("ledger", &pass_);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_EQ(ScalarHex(*opened), ScalarHex(*key));
}

TEST_F(StoreTest, FilesWithOtherScryptCostsOpen) {
  // A cost of n=1024, r=4, p=2 still opens, which shows that Open takes the cost from the file and
  // does not assume Create's default.
  const std::string path = WriteEncrypted("wallet", pass_, {1024, 4, 2});
  const auto doc = ordered_json::parse(Slurp(path));
  EXPECT_EQ(doc["n"], 1024);
  EXPECT_EQ(doc["r"], 4);
  EXPECT_EQ(doc["p"], 2);
  auto opened = store_.Open("wallet", &pass_);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_EQ(opened->Address(), FixedKey().Address());
}

TEST_F(StoreTest, WrongOrMissingPassphraseIsRefused) {
  WriteEncrypted("ledger", pass_);
  const SecureBytes empty;
  const SecureBytes wrong{std::string_view("correct horse ")};
  const SecureBytes withNewline{std::string_view("correct horse\n")};
  // Null, empty, and passphrases that differ only by a trailing space or line feed all fail
  // identically, so Open does not strip line endings itself.
  for (const SecureBytes* pass :
       {static_cast<const SecureBytes*>(nullptr), &empty, &wrong, &withNewline}) {
    ExpectError(store_.Open("ledger", pass), kRefused, ErrorCode::kPassphraseRefused);
  }
}

TEST_F(StoreTest, DamagedSealIsRefused) {
  const std::string path = WriteEncrypted("ledger", pass_);
  const auto good = ordered_json::parse(Slurp(path));
  auto flipCt = [](ordered_json& d) {
    auto ct = *base::Base64Decode(d["ct"].get<std::string>());
    // Flipping one bit of the fourth byte breaks authentication of the ciphertext body.
    ct[3] ^= 0x01;
    d["ct"] = base::Base64Encode(ct);
  };
  auto otherSalt = [](ordered_json& d) {
    auto salt = *base::Base64Decode(d["salt"].get<std::string>());
    salt[0] ^= 0x80;
    d["salt"] = base::Base64Encode(salt);
  };
  const std::pair<const char*, std::function<void(ordered_json&)>> cases[] = {
      {"tampered ct", flipCt},
      {"tampered tag",
       [](ordered_json& d) {
         auto ct = *base::Base64Decode(d["ct"].get<std::string>());
         // The tag is the last 16 bytes of ct, so this flips a tag bit.
         ct.back() ^= 0x01;
         d["ct"] = base::Base64Encode(ct);
       }},
      {"ct shorter than a tag", [](ordered_json& d) { d["ct"] = "AAAAAAAAAAAAAAAAAAAA"; }},
      {"ct not base64", [](ordered_json& d) { d["ct"] = "!!!!"; }},
      {"ct missing", [](ordered_json& d) { d.erase("ct"); }},
      {"other salt", otherSalt},
      {"salt unpadded",
       [](ordered_json& d) {
         std::string s = d["salt"];
         // Removes the trailing = padding; an unpadded salt is refused rather than accepted.
         d["salt"] = s.substr(0, s.find('='));
       }},
      {"nonce of 8 bytes", [](ordered_json& d) { d["nonce"] = "AAAAAAAAAAA="; }},
      {"nonce missing", [](ordered_json& d) { d.erase("nonce"); }},
      {"aes-128-gcm", [](ordered_json& d) { d["cipher"] = "aes-128-gcm"; }},
      {"cipher upper case", [](ordered_json& d) { d["cipher"] = "AES-256-GCM"; }},
      {"cipher missing", [](ordered_json& d) { d.erase("cipher"); }},
      {"n zero", [](ordered_json& d) { d["n"] = 0; }},
      {"n missing", [](ordered_json& d) { d.erase("n"); }},
      {"n other cost", [](ordered_json& d) { d["n"] = 32; }},
      {"n not a power of two", [](ordered_json& d) { d["n"] = 24; }},
      {"n one", [](ordered_json& d) { d["n"] = 1; }},
      {"n negative", [](ordered_json& d) { d["n"] = -16; }},
      {"r zero", [](ordered_json& d) { d["r"] = 0; }},
      {"p zero", [](ordered_json& d) { d["p"] = 0; }},
      {"p negative", [](ordered_json& d) { d["p"] = -1; }},
      // Costs a hostile file could use to exhaust memory or time; refused before deriving.
      {"4 GiB table", [](ordered_json& d) { d["n"] = 1 << 22; }},
      {"huge n", [](ordered_json& d) { d["n"] = std::int64_t{1} << 62; }},
      {"huge r", [](ordered_json& d) { d["r"] = std::int64_t{1} << 40; }},
      {"huge p", [](ordered_json& d) { d["p"] = 1 << 24; }},
      {"hours of work",
       [](ordered_json& d) {
         // n=65536 alone needs 128*r*n = 64 MiB at r=8, but p=4096 multiplies the work, so this
         // case is refused for time rather than memory.
         d["n"] = 1 << 16;
         d["p"] = 1 << 12;
       }},
  };
  // Each edit starts from a fresh copy of the good document, so edits never pile up.
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    ordered_json doc = good;
    edit(doc);
    Put(path, base::DumpFileJSON(doc));
    ExpectError(store_.Open("ledger", &pass_), kRefused, ErrorCode::kPassphraseRefused);
  }
  // The untouched file still opens, so the refusals above come from the edits.
  Put(path, base::DumpFileJSON(good));
  EXPECT_TRUE(store_.Open("ledger", &pass_).has_value());
}

TEST_F(StoreTest, WalletFileRelabelledAsLedgerIsRefused) {
  const std::string wallet = WriteEncrypted("wallet", pass_);
  auto doc = ordered_json::parse(Slurp(wallet));
  // A mismatched inner purpose is reported as not a key, as SealedInnerDocumentIsChecked shows.
  // The refusal here therefore shows that changing only the outer purpose breaks the seal's
  // authentication.
  doc["purpose"] = "ledger";
  Put(*store_.Path("ledger"), base::DumpFileJSON(doc));
  ExpectError(store_.Open("ledger", &pass_), kRefused, ErrorCode::kPassphraseRefused);
  // Unedited, it is simply not a ledger key.
  Put(*store_.Path("ledger"), Slurp(wallet));
  // The untouched wallet file's purpose differs from the requested ledger, so it fails as not a
  // key rather than as refused.
  ExpectError(store_.Open("ledger", &pass_), kNotKey);
  EXPECT_TRUE(store_.Open("wallet", &pass_).has_value());
}

TEST_F(StoreTest, MalformedFilesAreNotKeys) {
  const ordered_json plain = {{"v", 1},
                              {"kind", "secp256k1"},
                              {"purpose", "ledger"},
                              {"kdf", "none"},
                              {"key", "0x" + std::string(64, '2')}};
  const std::string good = base::DumpFileJSON(plain);
  // Returns a compact serialization of an edited copy of the plain document.
  auto edited = [&](const std::function<void(ordered_json&)>& edit) {
    ordered_json doc = plain;
    edit(doc);
    return doc.dump();
  };
  // Besides broken JSON, v must be the integer 1 (not 1.0, 1e0, text, true or an out-of-range
  // number), and purpose must equal the requested one. kdf values outside the accepted spellings,
  // and fields of the wrong type, fail as well.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"garbage", "garbage"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"array", "[]"},
      {"null", "null"},
      {"string", "\"ledger\""},
      {"trailing garbage", good + "x"},
      {"invalid utf-8", "{\"v\":1,\"purpose\":\"ledger\",\"kind\":\"\xff\"}"},
      {"v 2", edited([](ordered_json& d) { d["v"] = 2; })},
      {"v 0", edited([](ordered_json& d) { d["v"] = 0; })},
      {"v missing", edited([](ordered_json& d) { d.erase("v"); })},
      {"v text", edited([](ordered_json& d) { d["v"] = "1"; })},
      {"v float", R"({"v":1.0,"purpose":"ledger","kdf":"none","key":"0x11"})"},
      {"v exponent", R"({"v":1e0,"purpose":"ledger","kdf":"none","key":"0x11"})"},
      {"v true", edited([](ordered_json& d) { d["v"] = true; })},
      {"v beyond int64", R"({"v":18446744073709551615,"purpose":"ledger"})"},
      {"purpose wallet", edited([](ordered_json& d) { d["purpose"] = "wallet"; })},
      {"purpose missing", edited([](ordered_json& d) { d.erase("purpose"); })},
      {"purpose number", edited([](ordered_json& d) { d["purpose"] = 1; })},
      {"kind array", edited([](ordered_json& d) { d["kind"] = ordered_json::array(); })},
      {"kdf pbkdf2", edited([](ordered_json& d) { d["kdf"] = "pbkdf2"; })},
      {"kdf upper case", edited([](ordered_json& d) { d["kdf"] = "Scrypt"; })},
      {"key number", edited([](ordered_json& d) { d["key"] = 12; })},
      {"n text", edited([](ordered_json& d) { d["n"] = "32768"; })},
      {"n float", edited([](ordered_json& d) { d["n"] = 32768.5; })},
  };
  for (const auto& [name, contents] : cases) {
    SCOPED_TRACE(name);
    WriteLedger(contents);
    ExpectError(store_.Open("ledger", &pass_), kNotKey);
  }
  // The untouched document opens without a passphrase, so each failure above comes from its edit.
  WriteLedger(good);
  EXPECT_TRUE(store_.Open("ledger", nullptr).has_value());
}

TEST_F(StoreTest, PlainFileFieldRules) {
  const std::string hex = std::string(64, '3');
  // These documents must still open; the kdf-empty case also shows that the 0x prefix on key is
  // optional.
  const std::pair<const char*, std::string> opens[] = {
      // No kdf means plain; the kind is not checked; unknown fields are ignored.
      {"kdf missing", R"({"v":1,"purpose":"ledger","key":"0x)" + hex + R"("})"},
      {"kdf empty", R"({"v":1,"purpose":"ledger","kdf":"","key":")" + hex + R"("})"},
      {"null fields", R"({"v":1,"purpose":"ledger","kdf":null,"n":null,"key":"0x)" + hex + R"("})"},
      {"extra field",
       R"({"v":1,"purpose":"ledger","kdf":"none","x":[1],"key":"0x)" + hex + R"("})"},
  };
  for (const auto& [name, contents] : opens) {
    SCOPED_TRACE(name);
    WriteLedger(contents);
    auto got = store_.Open("ledger", nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(ScalarHex(*got), hex);
  }
  // The scalar's own errors come through unchanged.
  for (const char* key : {"", "0x12",
                          "0xzz33333333333333333333333333333333333333333333333333333333"
                          "333333"}) {
    SCOPED_TRACE(key);
    // Empty, too short and non-hex keys all surface the scalar parser's own message with the
    // default kFailed code.
    WriteLedger(std::string(R"({"v":1,"purpose":"ledger","kdf":"none","key":")") + key + "\"}");
    ExpectError(store_.Open("ledger", nullptr), "agent key is not a 32-byte scalar");
  }
}

TEST_F(StoreTest, SealedInnerDocumentIsChecked) {
  const std::string hex = "0x" + std::string(64, '4');
  // Each plaintext is sealed correctly, so decryption succeeds and only the inner document's
  // checks decide the result; an empty expected error means the key must open.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", kNotKey},
      {R"({"v":1,"kind":"secp256k1","purpose":"wallet","key":")" + hex + R"("})", kNotKey},
      {R"({"v":1,"kind":"secp256k1","purpose":"ledger"})", kNotKey},
      {R"({"v":1,"kind":"secp256k1","purpose":"ledger","key":""})", kNotKey},
      {R"({"v":1,"kind":"secp256k1","purpose":"ledger","key":7})", kNotKey},
      {R"({"v":1,"kind":"secp256k1","purpose":"ledger","key":"0x12"})",
       "agent key is not a 32-byte scalar"},
      {R"({"v":1,"kind":"secp256k1","purpose":"ledger","key":")" + hex + R"("})", ""},
  };
  ASSERT_TRUE(base::MakeDir(store_.dir(), 0700, true).has_value());
  for (const auto& [inner, error] : cases) {
    SCOPED_TRACE(inner);
    // The outer purpose is always ledger, whatever the inner document says.
    auto sealed = detail::Seal("ledger", SecureBytes(std::string_view(inner)), pass_, kCheap);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
    WriteLedger(std::string(detail::EncodeKeyFile(*sealed).view()));
    auto got = store_.Open("ledger", &pass_);
    if (error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      // substr(2) drops the 0x so the result matches ScalarHex.
      EXPECT_EQ(ScalarHex(*got), hex.substr(2));
    } else {
      ExpectError(got, error);
    }
  }
}

TEST_F(StoreTest, MissingFileErrorPassesThrough) {
  auto got = store_.Open("wallet", nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, ErrorCode::kNotFound);
  // A file that was never created keeps the system's kNotFound code and open-prefixed text instead
  // of becoming a not-a-key error.
  EXPECT_EQ(got.error().text, "open " + *store_.Path("wallet") + ": no such file or directory");
}

TEST_F(StoreTest, OversizedFileIsNotAKey) {
  // The file is kMaxKeyFileSize + 3 bytes long counting the {}, and it must read as not a key with
  // the default code.
  WriteLedger(std::string(detail::kMaxKeyFileSize + 1, ' ') + "{}");
  ExpectError(store_.Open("ledger", nullptr), kNotKey);
}

TEST_F(StoreTest, ExistingFileIsNeverReplaced) {
  auto first = store_.Create("ledger", nullptr);
  ASSERT_TRUE(first.has_value());
  const std::string path = *store_.Path("ledger");
  const std::string before = Slurp(path);

  // Create refuses with kKeyFileExists whether or not a passphrase is given.
  for (const SecureBytes* pass : {static_cast<const SecureBytes*>(nullptr), &pass_}) {
    ExpectError(store_.Create("ledger", pass), "key file already exists",
                ErrorCode::kKeyFileExists);
  }
  // Past the existence test (a creator that lost the race): the final rename refuses too.
  auto st = detail::WriteKeyFile(*base::Dir::Open(store_.dir()), "ledger.key", "ledger", FixedKey(),
                                 nullptr, kCheap);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code, ErrorCode::kKeyFileExists);
  EXPECT_EQ(st.error().text, "key file already exists");

  // The original bytes survive, and no temporary file is left beside ledger.key.
  EXPECT_EQ(Slurp(path), before);
  EXPECT_EQ(DirEntries(store_.dir()), std::vector<std::string>{"ledger.key"});
  EXPECT_EQ(store_.Open("ledger", nullptr)->Address(), first->Address());
}

TEST_F(StoreTest, EmptyPassphraseWritesNothing) {
  const SecureBytes empty;
  // An empty passphrase is refused with the same text as an empty passphrase file, and nothing is
  // written.
  ExpectError(store_.Create("wallet", &empty), "passphrase file is empty");
  EXPECT_FALSE(base::Exists(*store_.Path("wallet")));
}

TEST(StoreRace, ExactlyOneConcurrentCreatorWins) {
  TempDir tmp;
  // Each of the 60 rounds uses its own store directory, giving the race many chances to
  // interleave.
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const Store store(tmp / ("round" + std::to_string(round)));
    std::atomic<int> ready{0};
    Result<eth::Key> results[2];
    auto creator = [&](int i) {
      // Each thread spins until both have arrived, so the two Create calls start as close together
      // as possible.
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      results[i] = store.Create("ledger", nullptr);
    };
    std::thread a(creator, 0);
    std::thread b(creator, 1);
    a.join();
    b.join();

    // Converting each bool to int counts the successes; exactly one creator must win.
    const int winners = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(winners, 1);
    const auto& winner = results[0] ? results[0] : results[1];
    const auto& loser = results[0] ? results[1] : results[0];
    EXPECT_EQ(loser.error().code, ErrorCode::kKeyFileExists);
    EXPECT_EQ(loser.error().text, "key file already exists");
    auto onDisk = store.Open("ledger", nullptr);
    ASSERT_TRUE(onDisk.has_value()) << onDisk.error().text;
    // The file on disk holds the winner's key, not the loser's.
    EXPECT_EQ(onDisk->Address(), winner->Address());
    // The losing creator leaves no temporary file behind.
    EXPECT_EQ(DirEntries(store.dir()), std::vector<std::string>{"ledger.key"});
  }
}

}  // namespace
}  // namespace zarn::keys
