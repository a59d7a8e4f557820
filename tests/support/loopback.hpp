// A TCP socket listening on 127.0.0.1 at a free port, never accepting by itself: connections
// complete in the kernel and then hear nothing, like a server that hangs. Tests that serve by
// hand accept on fd(); closing it frees the port, which then refuses connections.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace zarn::testing {

class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Wakes a thread blocked in accept() on fd() and stops listening.
  void shutdown() const { ::shutdown(fd_, SHUT_RDWR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port of 127.0.0.1 that was free a moment ago, for a server started in another process.
inline int FreeLoopbackPort() { return LoopbackListener().port(); }

// Reads one HTTP/1.1 request from a connected socket: the head up to the blank line and as many
// body bytes as its Content-Length says. Returns what arrived, also when the peer stopped early.
inline std::string ReadRequest(int fd) {
  std::string in;
  char buf[4096];
  std::size_t need = std::string::npos;
  while (need == std::string::npos || in.size() < need) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    const auto end = in.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      const auto cl = in.find("Content-Length: ");
      need = end + 4 + (cl < end ? std::stoul(in.substr(cl + 16)) : 0);
    }
  }
  return in;
}

// Serves HTTP/1.1 on 127.0.0.1 by hand, one request per connection: the handler gets the
// request as it arrived and returns the exact bytes to send back before the connection is
// closed, so a test can answer with anything, also a reply cut in the middle.
class RawServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  explicit RawServer(Handler h) : handler_(std::move(h)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(listener_.fd(), nullptr, nullptr);
        if (c < 0) return;
        const std::string out = handler_(ReadRequest(c));
        (void)!::write(c, out.data(), out.size());
        ::close(c);
      }
    });
  }
  ~RawServer() {
    listener_.shutdown();
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(std::string_view path = "/") const { return listener_.url(path); }

 private:
  Handler handler_;
  LoopbackListener listener_;
  std::thread thread_;
};

// The method and path of a request's first line.
inline std::pair<std::string, std::string> RequestLine(const std::string& request) {
  const auto sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return {};
  return {request.substr(0, sp1), request.substr(sp1 + 1, sp2 - sp1 - 1)};
}

// A loopback port on which nothing listens: connections to it are refused at once.
inline int ClosedLoopbackPort() {
  LoopbackListener l;
  return l.port();
}

}  // namespace zarn::testing
