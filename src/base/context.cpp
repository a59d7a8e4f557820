/*
 * Implements Context over one shared State that holds the cancel flag, the optional deadline, the
 * wakers and weak links to children. WithTimeout links each child into its parent's children, so
 * State::cancel spreads down the tree. done, err and sleepFor only compare the clock with the
 * deadline when called; passing the deadline is not a cancel, so it calls no waker and cancels no
 * child.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace zarn {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::map<int, std::function<void()>> wakers;
  int nextWaker = 1;
  std::vector<std::weak_ptr<State>> children;
  int parentLink = 0;  // waker id registered on the parent, if any

  // Wakers and children are swapped out under the lock, so a second cancel returns early. The
  // wakers then run with the mutex released, so a waker may call removeWaker on this context
  // without deadlocking.
  void cancel() {
    std::map<int, std::function<void()>> toCall;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return;
      cancelled = true;
      toCall.swap(wakers);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& [id, fn] : toCall) fn();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithTimeout(std::chrono::milliseconds timeout) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  auto when = Clock::now() + timeout;
  auto parentDeadline = deadline();
  // The earlier deadline wins. With a parent deadline 2 s away and a timeout of 5 s, the child
  // gets the parent's deadline; with no parent deadline it gets now + 5 s.
  child->deadline = parentDeadline && *parentDeadline < when ? *parentDeadline : when;
  bool parentCancelled;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    parentCancelled = state_->cancelled;
    if (!parentCancelled) state_->children.push_back(child);
  }
  // A parent that is already cancelled never lists this child, so the child is cancelled here
  // instead, outside the parent's lock.
  if (parentCancelled) child->cancel();
  return Context(child);
}

void Context::cancel() const { state_->cancel(); }

bool Context::done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->cancelled) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Error> Context::err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->cancelled) return ErrCancelled();
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Error{ErrorCode::kCancelled, "context deadline exceeded"};
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

bool Context::sleepFor(std::chrono::milliseconds d) const {
  const auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lock(state_->mu);
  // Waits until the deadline or until now + d, whichever is first. A 5 s sleep under a deadline 1
  // s away returns false after 1 s.
  const auto limit = state_->deadline && *state_->deadline < until ? *state_->deadline : until;
  state_->cv.wait_until(lock, limit, [&] { return state_->cancelled; });
  return !state_->cancelled && Clock::now() >= until;
}

int Context::addWaker(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->cancelled) {
      const int id = state_->nextWaker++;
      state_->wakers.emplace(id, std::move(fn));
      return id;
    }
  }
  // The context is already cancelled, so the waker runs at once, outside the lock. Ids start at 1,
  // so the 0 returned names no waker and removeWaker(0) erases nothing.
  fn();
  return 0;
}

void Context::removeWaker(int id) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->wakers.erase(id);
}

}  // namespace zarn
