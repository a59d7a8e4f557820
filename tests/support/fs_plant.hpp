// What an attacker who owns a directory can leave where a program expects one of its files:
// links to files and directories elsewhere, dangling links, FIFOs, hard links, directories.
// Tests drive each root-run entry point over this table and check that nothing outside the
// directory changed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zarn::testing {

enum class Plant { kFileLink, kDirLink, kDanglingLink, kDeviceLink, kFifo, kHardLink, kDirectory };

struct PlantCase {
  Plant kind;
  const char* name;
};

inline const std::vector<PlantCase>& AllPlants() {
  static const std::vector<PlantCase> all = {
      {Plant::kFileLink, "link to a file elsewhere"},
      {Plant::kDirLink, "link to a directory elsewhere"},
      {Plant::kDanglingLink, "dangling link"},
      {Plant::kDeviceLink, "link to a device"},
      {Plant::kFifo, "FIFO"},
      {Plant::kHardLink, "hard link to a file elsewhere"},
      {Plant::kDirectory, "directory"},
  };
  return all;
}

// A victim outside the attacked directory: a file and a directory whose content and mode a
// test checks afterwards.
class Victim {
 public:
  explicit Victim(const TempDir& tmp)
      : file_(tmp / "victim-file"), dir_(tmp / "victim-dir"), missing_(tmp / "victim-missing") {
    Put(file_, "precious\n");
    ::chmod(file_.c_str(), 0600);
    ::mkdir(dir_.c_str(), 0700);
  }
  const std::string& file() const { return file_; }
  const std::string& dir() const { return dir_; }
  const std::string& missing() const { return missing_; }

  // Nothing outside was written, created, emptied or made readable.
  void ExpectIntact(const std::string& what) const {
    EXPECT_EQ(Slurp(file_), "precious\n") << what;
    EXPECT_EQ(ModeOf(file_), 0600u) << what;
    EXPECT_EQ(ModeOf(dir_), 0700u) << what;
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << what;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(missing_))) << what;
  }

 private:
  std::string file_, dir_, missing_;
};

// Plants `kind` at path; false when this machine cannot make it (hard links across devices).
inline bool PlantAt(Plant kind, const std::string& path, const Victim& v) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  switch (kind) {
    case Plant::kFileLink:
      return ::symlink(v.file().c_str(), path.c_str()) == 0;
    case Plant::kDirLink:
      return ::symlink(v.dir().c_str(), path.c_str()) == 0;
    case Plant::kDanglingLink:
      return ::symlink(v.missing().c_str(), path.c_str()) == 0;
    case Plant::kDeviceLink:
      return ::symlink("/dev/null", path.c_str()) == 0;
    case Plant::kFifo:
      return ::mkfifo(path.c_str(), 0666) == 0;
    case Plant::kHardLink:
      return ::link(v.file().c_str(), path.c_str()) == 0;
    case Plant::kDirectory:
      return ::mkdir(path.c_str(), 0755) == 0;
  }
  return false;
}

// Makes writes fail part way through: the process's file-size limit, with SIGXFSZ ignored so
// write returns EFBIG instead of killing the test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  sighandler_t previous_ = nullptr;
};

}  // namespace zarn::testing
