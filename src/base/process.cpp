#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace zarn::base {
namespace {

// posix_spawn file actions, destroyed on every way out.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits for the child, retrying when a signal interrupts the wait.
int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::string RunResult::describe() const {
  if (signal != 0) {
    std::string name = ::strsignal(signal) != nullptr ? ::strsignal(signal) : "unknown";
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (exitCode == 0) return {};
  return "exit status " + std::to_string(exitCode);
}

Result<RunResult> RunProgram(std::string_view program, const std::vector<std::string>& args,
                             const RunOptions& opts) {
  const std::string prog(program);
  if (prog.empty()) return Fail(SysError("exec", "\"\"", ENOENT));

  std::vector<std::string> store;
  store.reserve(args.size() + 1);
  store.push_back(prog);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(store.size() + 1);
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  FileActions fa;
  if (!fa.ok()) return Fail(SysError("exec", prog, ENOMEM));
  int pipeFds[2] = {-1, -1};
  if (opts.capture) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
    // The duplicates lose O_CLOEXEC, so only the child's 1 and 2 stay open across exec.
    ::posix_spawn_file_actions_adddup2(fa.get(), pipeFds[1], 1);
    ::posix_spawn_file_actions_adddup2(fa.get(), pipeFds[1], 2);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);

  // A mask inherited from a caller that blocks SIGINT and SIGTERM to read them from a
  // signalfd would survive the exec and make the child deaf to them.
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  if (!attr.ok() || ::posix_spawnattr_setsigmask(attr.get(), &none) != 0 ||
      ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK) != 0) {
    CloseFd(pipeFds[0]);
    CloseFd(pipeFds[1]);
    return Fail(SysError("exec", prog, ENOMEM));
  }

  pid_t pid = -1;
  // posix_spawnp searches PATH for names without a slash and reports exec failures here.
  const int rc = ::posix_spawnp(&pid, prog.c_str(), fa.get(), attr.get(), argv.data(), environ);
  CloseFd(pipeFds[1]);
  if (rc != 0) {
    CloseFd(pipeFds[0]);
    return Fail(SysError("exec", prog, rc));
  }

  RunResult out;
  if (opts.capture) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::size_t room = opts.maxOutput - std::min(opts.maxOutput, out.output.size());
      out.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    CloseFd(pipeFds[0]);
  }
  const int status = WaitChild(pid);
  if (status < 0) return Fail(SysError("wait", prog, errno));
  if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace zarn::base
