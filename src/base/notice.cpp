/*
 * Holds one process-wide notice sink behind a mutex; each line reaches the sink with the mutex
 * held, so the sink must not call Notice or SetNoticeSink.
 */
#include "base/notice.hpp"

#include <mutex>

namespace zarn::base {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
NoticeSink& Sink() {
  static NoticeSink sink;
  return sink;
}

}  // namespace

void SetNoticeSink(NoticeSink sink) {
  std::lock_guard<std::mutex> hold(SinkMutex());
  Sink() = std::move(sink);
}

void Notice(std::string_view line) {
  std::lock_guard<std::mutex> hold(SinkMutex());
  if (Sink()) Sink()(line);
}

}  // namespace zarn::base
