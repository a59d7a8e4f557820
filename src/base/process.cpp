#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/settings.hpp"
#include "base/strings.hpp"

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

// Appends what one read gives to out, up to the cap; false at end of file or on an error.
bool ReadSome(int fd, std::string& out, std::size_t cap) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    const std::size_t room = cap - std::min(cap, out.size());
    out.append(buf, std::min(room, static_cast<std::size_t>(n)));
    return true;
  }
}

// An eventfd that a context's waker writes to, shared with the waker so that a waker still
// running on the cancelling thread never writes to a closed descriptor.
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
};

// Milliseconds until the deadline for poll(), rounded up; -1 when there is none.
int PollTimeout(const Context& ctx) {
  const auto deadline = ctx.deadline();
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
}

// Reads the child's output (when outFd is open) and waits for it to end, watching the
// context. On cancellation the child's process group is killed and the context's error
// returned; otherwise the wait status.
Result<int> WaitWithContext(pid_t pid, int& outFd, const RunOptions& opts, std::string& output) {
  const Context& ctx = *opts.ctx;
  auto wake = std::make_shared<WakeFd>();
  const int waker = ctx.addWaker([wake] { wake->signal(); });
  // Without pidfd (kernels before 5.3) the exit is noticed by polling every 50 ms.
  // (glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.)
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  int status = 0;
  std::optional<Error> cancelled;
  for (;;) {
    if (auto err = ctx.err()) {
      cancelled = std::move(err);
      break;
    }
    if (exited && outFd < 0) break;
    int timeout = PollTimeout(ctx);
    if (pidFd < 0 && !exited) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    pollfd fds[3];
    nfds_t n = 0;
    const auto add = [&](int fd) {
      fds[n] = pollfd{fd, POLLIN, 0};
      return fd >= 0 ? static_cast<int>(n++) : -1;
    };
    const int outAt = add(outFd);
    const int pidAt = exited ? -1 : add(pidFd);
    add(wake->fd);
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      cancelled = SysError("poll", "", errno);
      break;
    }
    if (outAt >= 0 && fds[outAt].revents != 0 && !ReadSome(outFd, output, opts.maxOutput)) {
      CloseFd(outFd);
    }
    if (!exited && (pidFd < 0 || (pidAt >= 0 && fds[pidAt].revents != 0))) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) exited = true;
      if (got < 0 && errno != EINTR) {
        cancelled = SysError("wait", "", errno);
        break;
      }
    }
  }
  ctx.removeWaker(waker);
  if (pidFd >= 0) ::close(pidFd);
  if (cancelled) {
    // The group outlives its leader while a descendant holds the output open.
    if (!exited || outFd >= 0) ::kill(-pid, SIGKILL);
    if (!exited) WaitChild(pid);
    CloseFd(outFd);
    return Fail(*cancelled);
  }
  return status;
}

}  // namespace

namespace {

std::vector<std::string> SplitDirs(std::string_view path) {
  const auto pieces = Split(path, ':');
  return {pieces.begin(), pieces.end()};
}

}  // namespace

std::vector<std::string> SearchPath() {
  const char* env = std::getenv("PATH");
  return SplitDirs(env != nullptr ? env : "");
}

std::vector<std::string> SystemProgramDirs() { return SplitDirs(settings::kSystemProgramDirs); }

std::optional<std::string> FindProgram(std::string_view name,
                                       const std::vector<std::string>& dirs) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto& dir : dirs) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string path = dir;
    if (path.back() != '/') path += '/';
    path += name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return std::nullopt;
}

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
  // Never a search of PATH, which whoever started this process chose: callers find their
  // programs with FindProgram in the directories they trust.
  if (prog.empty() || prog.front() != '/') {
    return Fail(SysError("exec", prog.empty() ? "\"\"" : prog, ENOENT));
  }
  if (opts.ctx != nullptr) {
    if (auto err = opts.ctx->err()) return Fail(*err);
  }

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
  // A child that can be cancelled leads a process group of its own, so that it and whatever it
  // starts can be killed together.
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (opts.ctx != nullptr) flags |= POSIX_SPAWN_SETPGROUP;
  if (!attr.ok() || ::posix_spawnattr_setsigmask(attr.get(), &none) != 0 ||
      ::posix_spawnattr_setpgroup(attr.get(), 0) != 0 ||
      ::posix_spawnattr_setflags(attr.get(), flags) != 0) {
    CloseFd(pipeFds[0]);
    CloseFd(pipeFds[1]);
    return Fail(SysError("exec", prog, ENOMEM));
  }

  pid_t pid = -1;
  // posix_spawn reports exec failures here.
  const int rc = ::posix_spawn(&pid, prog.c_str(), fa.get(), attr.get(), argv.data(), environ);
  CloseFd(pipeFds[1]);
  if (rc != 0) {
    CloseFd(pipeFds[0]);
    return Fail(SysError("exec", prog, rc));
  }

  RunResult out;
  int status = 0;
  if (opts.ctx != nullptr) {
    auto waited = WaitWithContext(pid, pipeFds[0], opts, out.output);
    if (!waited) return Fail(waited.error());
    status = *waited;
  } else {
    if (opts.capture) {
      while (ReadSome(pipeFds[0], out.output, opts.maxOutput)) {
      }
      CloseFd(pipeFds[0]);
    }
    status = WaitChild(pid);
    if (status < 0) return Fail(SysError("wait", prog, errno));
  }
  if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace zarn::base
