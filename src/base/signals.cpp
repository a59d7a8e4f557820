/*
 * Blocks SIGINT and SIGTERM in the constructing thread and reads them from a signalfd on a watcher
 * thread, which cancels the context. On destruction an eventfd stops the watcher before the saved
 * mask is restored.
 */
#include "base/signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::base {

ScopedSignalCancel::ScopedSignalCancel(const Context& ctx) : ctx_(ctx) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, &oldMask_);
  sigFd_ = ::signalfd(-1, &mask, SFD_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // If either descriptor could not be made, no watcher runs; the destructor still closes whatever
  // opened and restores the mask.
  if (sigFd_ < 0 || stopFd_ < 0) return;
  watcher_ = std::thread([this] {
    pollfd fds[2] = {{sigFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(sigFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          received_.store(static_cast<int>(info.ssi_signo));
          ctx_.cancel();
        }
      }
    }
  });
}

ScopedSignalCancel::~ScopedSignalCancel() {
  if (watcher_.joinable()) {
    // Stopping and joining the watcher come before the descriptors are closed, so it never polls a
    // closed one.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    watcher_.join();
  }
  if (sigFd_ >= 0) ::close(sigFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  // Signals that arrived while blocked were consumed from the signalfd, so restoring the
  // mask does not deliver them again.
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

}  // namespace zarn::base
