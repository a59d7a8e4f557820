/*
 * Checks ExtractBinary, which takes the bytes of a package and returns the bytes of the zarn-agent
 * executable inside it, or an error whose text the tests compare exactly. A bare executable passes
 * through unchanged. Anything else must be a gzip-compressed tar, and the first regular entry
 * whose last path component is exactly zarn-agent is returned. The ExtractTest fixture writes
 * files under a temporary src directory and runs the real tar program on them, so every archive is
 * one tar itself produced. Names that leave the archive, oversized entries and malformed gzip
 * headers are all refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "update/install.hpp"
#include "update_support.hpp"

namespace zarn::update {
namespace {

using testing::FakeELF;
using testing::ReadAll;
using testing::Tar;
using testing::WriteAll;

// Archives made by tar from files under <tmp>/src.
class ExtractTest : public ::testing::Test {
 protected:
  // src is created up front so that pack's -C src works even in a test that has not written any
  // file yet.
  ExtractTest() { std::filesystem::create_directories(src()); }

  std::string src() const { return dir_ / "src"; }
  // Parent directories are created first, so nested names such as dist/bin/zarn-agent can be
  // written in one call.
  void file(const std::string& name, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(src() + "/" + name).parent_path());
    WriteAll(src() + "/" + name, bytes);
  }
  // tar <flags> -f <out> -C src -P <extra...> <names...>; returns the archive's bytes.
  std::string pack(const std::vector<std::string>& names, std::vector<std::string> extra = {},
                   const std::string& flags = "-cz") {
    // Every pack writes to the same path. Removing the old archive first means a failed tar run
    // cannot leave the previous test case's bytes behind to be read back.
    const std::string out = dir_ / "pkg";
    std::filesystem::remove(out);
    // -P makes tar keep a leading "/" and ".." components as given or as produced by --transform.
    // Without it, tar strips them and the refusal cases below would reach ExtractBinary with
    // harmless names.
    std::vector<std::string> args = {flags, "-f", out, "-C", src(), "-P"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), names.begin(), names.end());
    Tar(args);
    return ReadAll(out);
  }
  // A success maps to "<ok>", so comparing against an expected error text reports an unexpected
  // success without calling error() on a value.
  static std::string errorOf(const Result<std::string>& r) { return r ? "<ok>" : r.error().text; }

  zarn::testing::TempDir dir_;
};

TEST_F(ExtractTest, BareExecutableIsTakenAsItIs) {
  const std::string elf = FakeELF("bare");
  // The ELF bytes are not a gzip stream, so they must be recognised before any archive parsing is
  // tried.
  auto got = ExtractBinary(elf);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, elf);
}

TEST_F(ExtractTest, FindsTheFirstRegularZarnAgentAnywhere) {
  const std::string first = FakeELF("first"), second = FakeELF("second");
  file("dist/bin/zarn-agent", first);
  file("other/zarn-agent", second);
  file("README", "read me");
  file("zarn-agent.bak", "no");
  file("my-zarn-agent", "no");
  file("later/escape", "x");

  struct Case {
    std::string name;
    std::vector<std::string> names;
    std::vector<std::string> extra;
    std::string want;
  };
  // Tar stores entries in command-line order. In "first of two", other/zarn-agent is archived
  // first and so wins. In "dot-dot inside", the name becomes a/../b/.///zarn-agent, which enters a
  // and leaves it again but never goes above the root, so it is accepted.
  const std::vector<Case> cases = {
      {"subdirectory", {"README", "zarn-agent.bak", "my-zarn-agent", "dist"}, {}, first},
      {"first of two", {"other/zarn-agent", "dist/bin/zarn-agent"}, {}, second},
      {"dot prefix", {"./dist/bin/zarn-agent"}, {}, first},
      {"dot-dot inside", {"dist/bin/zarn-agent"}, {"--transform=s,^dist/bin,a/../b/.//,"}, first},
      // Entries after the match are never read, whatever their names.
      {"climbing after the match",
       {"dist/bin/zarn-agent", "later/escape"},
       {"--transform=s,^later,../..,"},
       first},
  };
  for (const auto& c : cases) {
    // pack reuses one output file, so each case overwrites the previous archive.
    auto got = ExtractBinary(pack(c.names, c.extra));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(ExtractTest, RefusesNamesOutsideTheArchive) {
  file("zarn-agent", FakeELF("x"));
  file("evil", "x");
  struct Case {
    std::string name;
    std::vector<std::string> names;
    std::string transform;
  };
  // Each refused name is either absolute or reaches above the archive root at some point. "..evil"
  // is refused too, although it is an ordinary name, so any name starting with ".." is rejected.
  // The first three cases show that entries before the match are checked, not just the match.
  const std::vector<Case> cases = {
      {"parent before the match", {"evil", "zarn-agent"}, "s,^evil,../evil,"},
      {"climbing through a directory", {"evil", "zarn-agent"}, "s,^evil,a/../../evil,"},
      {"absolute before the match", {"evil", "zarn-agent"}, "s,^evil,/tmp/evil,"},
      {"the match itself climbs", {"zarn-agent"}, "s,^zarn-agent,../zarn-agent,"},
      {"the match itself is absolute", {"zarn-agent"}, "s,^zarn-agent,/zarn-agent,"},
      {"dot-dot prefix of a name", {"evil", "zarn-agent"}, "s,^evil,..evil,"},
  };
  for (const auto& c : cases) {
    // The transform patterns are anchored at the start of a name. In the two-name cases only evil
    // is renamed, and zarn-agent, archived after it, is never reached.
    EXPECT_EQ(errorOf(ExtractBinary(pack(c.names, {"--transform=" + c.transform}))),
              "package path refused")
        << c.name;
  }
}

TEST_F(ExtractTest, OnlyRegularFilesMatch) {
  // A directory named zarn-agent, with a file inside so tar has content to store beneath it.
  std::filesystem::create_directories(src() + "/dir/zarn-agent");
  file("dir/zarn-agent/inner", "x");
  file("link/target", FakeELF("target"));
  // A symbolic link named zarn-agent pointing at an ELF file in the same directory. The link entry
  // itself must not match.
  ASSERT_EQ(::symlink("target", (src() + "/link/zarn-agent").c_str()), 0);
  file("hard/real", FakeELF("real"));
  // A second directory entry for the same inode. Archived after hard/real, it becomes a hard-link
  // entry rather than a regular file.
  ASSERT_EQ(::link((src() + "/hard/real").c_str(), (src() + "/hard/zarn-agent").c_str()), 0);

  EXPECT_EQ(errorOf(ExtractBinary(pack({"dir"}))), "package has no zarn-agent binary");
  EXPECT_EQ(errorOf(ExtractBinary(pack({"link/zarn-agent", "link/target"}))),
            "package has no zarn-agent binary");
  // The second name of a hard-linked file is stored as a link to the first.
  EXPECT_EQ(errorOf(ExtractBinary(pack({"hard/real", "hard/zarn-agent"}))),
            "package has no zarn-agent binary");
  // -T /dev/null gives tar an empty list of names, producing a valid archive with no entries at
  // all.
  EXPECT_EQ(errorOf(ExtractBinary(pack({}, {"-T", "/dev/null"}))),
            "package has no zarn-agent binary");
}

TEST_F(ExtractTest, NonUTF8LocaleNamesAreOnlyAWarning) {
  // The file name holds bytes outside ASCII, and --format=pax stores such names in extended header
  // records. Per the test name, trouble with that name may only warn, and the zarn-agent entry
  // after it is still returned.
  file("r\xc3\xa9sum\xc3\xa9.txt", "x");
  file("zarn-agent", FakeELF("pax"));
  auto got = ExtractBinary(pack({"r\xc3\xa9sum\xc3\xa9.txt", "zarn-agent"}, {"--format=pax"}));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, FakeELF("pax"));
}

TEST_F(ExtractTest, RefusesAnEntryOver64MiB) {
  const std::string path = src() + "/zarn-agent";
  // The file is created empty so that truncate can then extend it to one byte past
  // kMaxPackageSize.
  WriteAll(path, "");
  // Sparse on disk, but tar stores (and gzip squeezes) every zero.
  ASSERT_EQ(::truncate(path.c_str(), kMaxPackageSize + 1), 0);
  // The entry is refused for its size, even though the archive itself is small once compressed.
  EXPECT_EQ(errorOf(ExtractBinary(pack({"zarn-agent"}))), "package is too large");
}

TEST_F(ExtractTest, RefusesWhatIsNotAWholeTarGz) {
  std::string noise;
  // The executable is padded to about 200000 bytes, so that cutting the compressed archive at half
  // its length lands inside the executable's data rather than in a header.
  for (int i = 0; i < 200000; ++i) noise.push_back(static_cast<char>((i * 7919) % 251));
  file("zarn-agent", FakeELF("x") + noise);
  file("notes.txt", "plain text");

  // The same file is packed three ways. Only the -cz form is a tar.gz; the ASSERT on good ensures
  // the failures below come from the format alone.
  const std::string plainTar = pack({"zarn-agent"}, {}, "-c");
  const std::string bzip = pack({"zarn-agent"}, {}, "-cj");
  const std::string good = pack({"zarn-agent"});
  ASSERT_TRUE(ExtractBinary(good));

  // Each of these fails before any tar data is read. "gzip header cut" keeps 6 bytes, fewer than
  // the 10-byte fixed gzip header.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""},
           {"three bytes of ELF magic",
            "\x7f"
            "EL"},
           {"text", "hello, this is not an archive"},
           {"plain tar", plainTar},
           {"bzip2", bzip},
           {"gzip header cut", good.substr(0, 6)},
       }) {
    EXPECT_EQ(errorOf(ExtractBinary(bytes)), "package is not a tar.gz") << name;
  }

  // Compressed, but broken or not a tar inside: the reader's own error, never a result. Its
  // header was readable, so it is not "not a tar.gz" either.
  auto gzipOf = [&](std::string_view text) {
    // gzip replaces notes with notes.gz, and -f lets a second call overwrite the earlier notes.gz.
    WriteAll(dir_ / "notes", text);
    auto gz = base::RunProgram("/usr/bin/gzip", {"-f", dir_ / "notes"});  // stores the name "notes"
    EXPECT_TRUE(gz && gz->ok());
    return ReadAll(dir_ / "notes.gz");
  };
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"truncated inside the executable", good.substr(0, good.size() / 2)},
           {"truncated after the header", good.substr(0, 40)},
           {"gzip of text", gzipOf("just some text, not a tar archive at all")},
           {"gzip of a gzip", gzipOf(good)},
       }) {
    // Each case must fail with an error that starts with "package" (rfind at 0), but not with the
    // format error, since the gzip header itself was sound.
    auto got = ExtractBinary(bytes);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text.rfind("package", 0), 0u) << name << ": " << got.error().text;
    EXPECT_NE(got.error().text, "package is not a tar.gz") << name;
  }
  // A gzip stream that holds nothing is an archive that ends at once.
  EXPECT_EQ(errorOf(ExtractBinary(gzipOf(""))), "package has no zarn-agent binary");
}

// The optional parts of a gzip header, built by hand: tar writes none of them.
TEST_F(ExtractTest, ReadsTheWholeGzipHeader) {
  file("zarn-agent", FakeELF("x"));
  const std::string good = pack({"zarn-agent"});
  // Byte 3 of a gzip stream is the flag byte. The hand-built variants below rely on tar's stream
  // having no optional fields to shift.
  ASSERT_EQ(good[3], 0) << "tar's gzip header has no optional fields";
  // Computes the CRC-32 of the header bytes one bit at a time and keeps its low 16 bits, least
  // significant byte first, which is the form a gzip header CRC takes.
  const auto crc16 = [](std::string_view b) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : b) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    crc = ~crc;
    return std::string{static_cast<char>(crc & 0xFF), static_cast<char>((crc >> 8) & 0xFF)};
  };
  // flags: 0x02 header CRC, 0x04 extra field, 0x08 name, 0x10 comment.
  const auto withHeader = [&](char flags, const std::string& optional, bool crc, bool badCrc) {
    // The fixed 10-byte header is kept with new flags. The optional parts and CRC are spliced in
    // after it, then the compressed data from byte 10 onward follows unchanged.
    std::string head = good.substr(0, 10);
    head[3] = flags;
    head += optional;
    if (crc) {
      std::string sum = crc16(head);
      // Flipping one bit of the stored CRC keeps its length while making it wrong.
      if (badCrc) sum[0] = static_cast<char>(sum[0] ^ 1);
      head += sum;
    }
    return head + good.substr(10);
  };
  // The extra field begins with its length as two little-endian bytes (3 here), followed by those
  // 3 bytes.
  const std::string extra = std::string("\x03\x00", 2) + "abc";
  // 13 bytes, so both terminating NULs are kept. A std::string built from the literal alone would
  // stop at the first NUL.
  const std::string all = extra + std::string("name\0comment\0", 13);

  // 0x1e sets the CRC, extra, name and comment flags together, so every optional part must be
  // skipped in order.
  auto ok = ExtractBinary(withHeader(0x1e, all, true, false));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, FakeELF("x"));
  // "extra field longer than the package" claims 65535 bytes. "name without its end" keeps 10
  // header bytes plus "name" (14 in all) and drops the terminating NUL.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"wrong header CRC", withHeader(0x1e, all, true, true)},
           {"reserved flag", withHeader(0x20, "", false, false)},
           {"extra field longer than the package", withHeader(0x04, "\xff\xff", false, false)},
           {"name without its end", withHeader(0x08, "name", false, false).substr(0, 14)},
       }) {
    EXPECT_EQ(errorOf(ExtractBinary(bytes)), "package is not a tar.gz") << name;
  }
}

}  // namespace
}  // namespace zarn::update
