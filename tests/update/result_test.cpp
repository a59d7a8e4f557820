/*
 * Checks the update-result record kept under a data root: writeResult creates the directory and a
 * JSON file with a fixed key order and fixed modes; LoadResult reports found, the parsed doc and
 * an err separately; MarkReported sets reported to true. Each test gets a fresh mkdtemp directory
 * and a root_ that does not exist yet, so the first write must also create it. writeResult must
 * replace the file with a new inode, while MarkReported rewrites the same inode. A mark cut short
 * at any byte must still parse.
 */
#include "update/result.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"

namespace zarn::update {
namespace {

class ResultTest : public ::testing::Test {
 protected:
  ResultTest() {
    // mkdtemp rewrites the X's in place, so the template must be a writable array; its result
    // points into tmpl and is copied into dir_ before tmpl goes away.
    char tmpl[] = "/tmp/zarn-update-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    root_ = dir_ + "/data/root";  // missing until the first write
  }
  ~ResultTest() override { std::filesystem::remove_all(dir_); }

  std::string file() const { return root_ + "/update-result.json"; }
  // A failed read gives a marker instead of an empty string, so it never matches the empty file
  // written in the unreadable-file test.
  std::string contents() const { return base::ReadFile(file()).value_or("<unreadable>"); }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    // 07777 keeps the permission bits plus setuid, setgid and sticky; a failed stat gives 0, which
    // matches no expected mode.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::string dir_, root_;
};

TEST_F(ResultTest, WritesSixLinesInKeyOrder) {
  ::umask(022);
  ASSERT_TRUE(writeResult(root_, "0.4.9", "0.5.0", "rolled-back", false));
  EXPECT_EQ(contents(),
            "{\n"
            "  \"from\": \"0.4.9\",\n"
            "  \"to\": \"0.5.0\",\n"
            "  \"outcome\": \"rolled-back\",\n"
            "  \"reported\": false\n"
            "}\n");
  EXPECT_EQ(modeOf(file()), 0644u);
  EXPECT_EQ(modeOf(root_), 0755u);
  EXPECT_EQ(pathOf(root_), file());

  // A later run replaces the earlier record with a new file (nothing planted at the name is
  // written through); marking it reported rewrites that file in place, keeping its owner.
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  ASSERT_TRUE(writeResult(root_, "0.5.0", "0.5.1", "ok", false));
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_NE(contents().find("\"to\": \"0.5.1\""), std::string::npos);
  ASSERT_TRUE(MarkReported(root_));
  struct stat marked {};
  ASSERT_EQ(::stat(file().c_str(), &marked), 0);
  EXPECT_EQ(marked.st_ino, after.st_ino);
  EXPECT_EQ(modeOf(file()), 0644u);
}

TEST_F(ResultTest, LoadRoundTripsAndIgnoresExtraKeys) {
  auto missing = LoadResult(root_);
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.err);

  ASSERT_TRUE(writeResult(root_, "0.4.9", "0.5.0", "ok", true));
  auto loaded = LoadResult(root_);
  ASSERT_FALSE(loaded.err) << loaded.err->text;
  ASSERT_TRUE(loaded.found);
  EXPECT_EQ(loaded.doc.From, "0.4.9");
  EXPECT_EQ(loaded.doc.To, "0.5.0");
  EXPECT_EQ(loaded.doc.Outcome, "ok");
  EXPECT_TRUE(loaded.doc.Reported);

  // Compact JSON with keys out of order, unknown keys holding an array and an object, and no
  // reported key.
  ASSERT_TRUE(base::WriteInPlace(
      file(), R"({"note":[1,2],"to":"0.6.0","from":"0.5.0","extra":{"x":1},"outcome":"ok"})",
      0644));
  loaded = LoadResult(root_);
  ASSERT_FALSE(loaded.err) << loaded.err->text;
  ASSERT_TRUE(loaded.found);
  EXPECT_EQ(loaded.doc.From, "0.5.0");
  EXPECT_EQ(loaded.doc.To, "0.6.0");
  EXPECT_EQ(loaded.doc.Outcome, "ok");
  EXPECT_FALSE(loaded.doc.Reported);  // missing key
}

TEST_F(ResultTest, LoadReportsUnreadableFiles) {
  ASSERT_TRUE(base::MakeDir(root_, 0755, true));
  // Empty, non-JSON, a truncated object, a non-object, and known keys holding the wrong value
  // types.
  for (const char* bad : {"", "not json", "{\"from\":\"0.4.9\",", "[1,2]", "{\"reported\":\"yes\"}",
                          "{\"from\":1}"}) {
    ASSERT_TRUE(base::WriteInPlace(file(), bad, 0644));
    auto loaded = LoadResult(root_);
    EXPECT_FALSE(loaded.found) << bad;
    ASSERT_TRUE(loaded.err) << bad;
    // The error must name the file's path.
    EXPECT_NE(loaded.err->text.find(file()), std::string::npos) << loaded.err->text;
    // Marking reported does not touch a file it cannot read.
    EXPECT_FALSE(MarkReported(root_)) << bad;
    EXPECT_EQ(contents(), bad);
  }
}

TEST_F(ResultTest, MarkReported) {
  // Nothing to mark: no error, and no file (or data root) appears.
  EXPECT_TRUE(MarkReported(root_));
  EXPECT_FALSE(std::filesystem::exists(root_));

  ASSERT_TRUE(writeResult(root_, "0.4.9", "0.5.0", "ok", false));
  ASSERT_TRUE(MarkReported(root_));
  const std::string once = contents();
  EXPECT_EQ(once,
            "{\n"
            "  \"from\": \"0.4.9\",\n"
            "  \"to\": \"0.5.0\",\n"
            "  \"outcome\": \"ok\",\n"
            "  \"reported\": true\n"
            "}\n");
  // Idempotent.
  ASSERT_TRUE(MarkReported(root_));
  EXPECT_EQ(contents(), once);
}

// A service killed while marking leaves the marked bytes over the unmarked ones up to a point:
// read as reported (the mark follows the report). Near misses stay unreadable.
TEST_F(ResultTest, AMarkCutShortReadsAsReported) {
  ASSERT_TRUE(writeResult(root_, "0.4.9", "0.5.0", "ok", false));
  const std::string unmarked = contents();
  ASSERT_TRUE(MarkReported(root_));
  const std::string marked = contents();
  // For k up to 71 the shared prefix makes torn equal unmarked, which reads as not reported. From
  // 72 on the value is mixed: k=72 gives talse, k=73 trlse, and k=78 (marked's full size) the
  // marked text plus a newline. All of these must read as reported.
  for (std::size_t k = 0; k <= marked.size(); ++k) {
    const std::string torn = marked.substr(0, k) + unmarked.substr(k);
    ASSERT_TRUE(base::WriteInPlace(file(), torn, 0644));
    auto loaded = LoadResult(root_);
    ASSERT_TRUE(loaded.found) << torn;
    EXPECT_FALSE(loaded.err) << loaded.err->text;
    EXPECT_EQ(loaded.doc.Reported, k > 0 && torn != unmarked) << torn;
    EXPECT_EQ(loaded.doc.From, "0.4.9");
    EXPECT_EQ(loaded.doc.Outcome, "ok");
  }
  // Offset 71 is where the boolean starts (2+19+17+19+14 bytes). The first two tails put letters
  // there that no cut of the mark produces, and the third is a record cut off inside its value.
  for (const std::string& bad :
       {marked.substr(0, 71) + "xlse\n}\n", marked.substr(0, 71) + "trse\n}\n\n",
        std::string("{\"reported\": tr")}) {
    ASSERT_TRUE(base::WriteInPlace(file(), bad, 0644));
    EXPECT_TRUE(LoadResult(root_).err) << bad;
  }
}

}  // namespace
}  // namespace zarn::update
