/*
 * Checks ReadPassphraseFile by writing each case's bytes to one temporary file and reading them
 * back. It should strip exactly one trailing line ending (LF, CRLF or a lone CR) and keep every
 * other byte, including spaces, tabs and binary bytes. The size limit applies to the raw file
 * before stripping. A result that ends up empty is an error, and blank paths fail as empty without
 * any open. Open and read failures keep their own code and text.
 */
#include "keys/passphrase.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace zarn::keys {
namespace {

using zarn::testing::Put;
using zarn::testing::TempDir;

struct PassCase {
  const char* name;
  std::string contents;
  std::string want;  // empty when an error is expected
  const char* error;
};

TEST(ReadPassphraseFile, StripsOneLineEndingAndChecksSize) {
  // This is exactly the limit in 'a' bytes, so max plus a line feed is one byte over and is
  // refused even though stripping would bring it back to max.
  const std::string max(kMaxPassphraseFileSize, 'a');
  const PassCase cases[] = {
      {"plain", "secret", "secret", nullptr},
      {"line feed", "secret\n", "secret", nullptr},
      {"crlf", "secret\r\n", "secret", nullptr},
      {"lone cr", "secret\r", "secret", nullptr},
      {"two line feeds keep one", "secret\n\n", "secret\n", nullptr},
      {"lf before cr", "secret\n\r", "secret\n", nullptr},
      {"two crlf keep one", "secret\r\n\r\n", "secret\r\n", nullptr},
      {"spaces and tabs kept", " \tsecret \t", " \tsecret \t", nullptr},
      {"leading space kept", " secret\n", " secret", nullptr},
      {"binary bytes", std::string("\0\xff\x80z", 4), std::string("\0\xff\x80z", 4), nullptr},
      {"largest size", max, max, nullptr},
      {"largest size with lf", max.substr(1) + "\n", max.substr(1), nullptr},
      {"one byte too large", max + "a", "", "passphrase file is too large"},
      {"too large before stripping", max + "\n", "", "passphrase file is too large"},
      {"empty file", "", "", "passphrase file is empty"},
      {"only lf", "\n", "", "passphrase file is empty"},
      {"only crlf", "\r\n", "", "passphrase file is empty"},
      {"only cr", "\r", "", "passphrase file is empty"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same file, and Put truncates it, so no bytes from an earlier, longer
    // case remain.
    const std::string path = dir / "pass";
    Put(path, c.contents);
    auto got = ReadPassphraseFile(path);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(std::string(got->view()), c.want);
    }
  }
}

TEST(ReadPassphraseFile, BlankPathIsEmptyWithoutOpeningAnything) {
  // Opening any of these would fail with a "no such file" error instead.
  for (const char* path : {"", " ", "  \t ", "\n"}) {
    auto got = ReadPassphraseFile(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "passphrase file is empty");
  }
}

TEST(ReadPassphraseFile, ReadErrorsPassThrough) {
  TempDir dir;
  const std::string missing = dir / "missing";
  auto got = ReadPassphraseFile(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, ErrorCode::kNotFound);
  // The text joins the failed operation, the path and the system's reason, while the code stays
  // kNotFound.
  EXPECT_EQ(got.error().text, "open " + missing + ": no such file or directory");

  got = ReadPassphraseFile(dir.path());
  ASSERT_FALSE(got.has_value());
  // Opening a directory succeeds, so the failure is reported by the read step instead.
  EXPECT_EQ(got.error().text, "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace zarn::keys
