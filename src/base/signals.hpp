// SIGINT and SIGTERM cancel a context while this object lives. The signals are blocked in the
// calling thread (and so in threads it starts afterwards) and read from a signalfd by a small
// watcher thread; the previous mask is restored on destruction.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "base/context.hpp"

namespace zarn::base {

class ScopedSignalCancel {
 public:
  explicit ScopedSignalCancel(const Context& ctx);
  ~ScopedSignalCancel();
  ScopedSignalCancel(const ScopedSignalCancel&) = delete;
  ScopedSignalCancel& operator=(const ScopedSignalCancel&) = delete;

  // The last signal number received, 0 if none.
  int received() const { return received_.load(); }

 private:
  Context ctx_;
  sigset_t oldMask_{};
  int sigFd_ = -1;
  int stopFd_ = -1;
  std::atomic<int> received_{0};
  std::thread watcher_;
};

}  // namespace zarn::base
