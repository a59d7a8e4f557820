// The HTTP client every network feature goes through. Requests are bounded: a whole-request
// time-out, a cap on the body bytes kept, redirects only when the caller asks, TLS always
// verified, http and https only. A Context cancels a request in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zarn::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive comparison, as header names are compared.
bool EqualFold(std::string_view a, std::string_view b);
// The value of the first header of that name, compared without regard to case.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, in this order; nothing else is added besides Host and Content-Length.
  Headers headers;
  std::string body;
  // Whole request: connect, send and read the complete response.
  std::chrono::milliseconds timeout{10000};
  bool followRedirects = false;
  // At most this many body bytes are read; the rest of a longer body is never received.
  std::size_t maxBody = 8192;
  // When set, body bytes go to this function instead of Response::body (still capped by
  // maxBody). An error aborts the request and is returned as is.
  std::function<Status(std::string_view chunk)> sink;
  // When the status line and headers arrived but the body could not be read to its end, give
  // the response with Response::bodyError set instead of failing without a status.
  bool keepStatusOnBodyError = false;
};

struct Response {
  int status = 0;
  // Headers of the final response, in arrival order (names as the server sent them).
  Headers headers;
  std::string body;
  // True when the body was longer than maxBody and was cut there.
  bool truncated = false;
  // With Request::keepStatusOnBodyError: why the body stopped early (body holds what came).
  std::optional<Error> bodyError;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Replaceable so that callers' logic can be tested on canned responses.
class Transport {
 public:
  virtual ~Transport() = default;
  // A response of any status is a success; errors are failures to get one: "Post \"URL\":
  // reason". A cancelled or expired context gives ErrorCode::kCancelled.
  virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;
};

struct CurlOptions {
  // Trust anchors (PEM) used instead of the system store; for tests against local TLS servers.
  // Empty: the deployment's (settings::kTLSCAFile), or the system store when it names none.
  // Verification itself is never turned off.
  std::string caFile;
};

// libcurl is loaded on first use; without it every request fails with "libcurl is not
// available: ...". Proxies named in the environment are used, except for loopback hosts
// (localhost, 127.0.0.0/8, ::1). Safe to use from several threads at once.
class CurlTransport : public Transport {
 public:
  CurlTransport() = default;
  explicit CurlTransport(CurlOptions opts) : opts_(std::move(opts)) {}
  Result<Response> Do(const Context& ctx, const Request& req) override;

 private:
  CurlOptions opts_;
};

// Loads libcurl now (it is otherwise loaded by the first request); the load error, if any.
Status LoadCurl();

}  // namespace zarn::net
