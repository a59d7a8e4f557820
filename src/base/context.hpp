// Cancellation and deadlines for long operations. A Context is cheap to copy; copies share
// one state. A child made with WithTimeout is cancelled when its parent is, or when its own
// deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace zarn {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();

  // A child context with its own deadline (the earlier of the parent's and now + timeout).
  Context WithTimeout(std::chrono::milliseconds timeout) const;

  void cancel() const;
  // True once cancelled, or once the deadline has passed.
  bool done() const;
  // The cancellation error ("context canceled" or "context deadline exceeded"), if done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits for the given time or until the context is done; true when the full time passed.
  bool sleepFor(std::chrono::milliseconds d) const;

  // Registers a function called (once, on the cancelling thread) when the context is
  // cancelled, so blocking I/O can be woken. Returns an id for removeWaker. A waker added to an
  // already cancelled context is called at once.
  int addWaker(std::function<void()> fn) const;
  void removeWaker(int id) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zarn
