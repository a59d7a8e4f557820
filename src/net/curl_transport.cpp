/*
 * Performs one HTTP request with libcurl for CurlTransport::Do. Do checks the method, URL and
 * headers, narrows the time-out to the context's deadline, then runs an easy handle inside its own
 * multi handle, so the wait can be interrupted: a waker registered on the context calls
 * curl_multi_wakeup, and the loop rechecks ctx.err() after each perform. OnBody and OnHeader fill
 * a Transfer on Do's stack, capping the body at req.maxBody or passing it to req.sink. Handles
 * releases each libcurl resource on every return path, and its shared mutex keeps the waker away
 * from a multi handle that is being freed.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>

#include "base/settings.hpp"
#include "net/curl_api.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace zarn::net {
namespace {

using detail::CurlAPI;

// Prefix of every transport error: `Post "https://host/path"`.
std::string Describe(const Request& req) {
  // An empty method reads as "Get", and "post" becomes "Post".
  std::string m = req.method.empty() ? "Get" : req.method;
  for (std::size_t i = 0; i < m.size(); ++i) {
    const auto c = static_cast<unsigned char>(m[i]);
    m[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return m + " \"" + req.url + "\"";
}

// libcurl's messages start with a capital letter; lowering it makes them read on after the "Method
// \"url\": " prefix.
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The token characters of HTTP: letters, digits and the listed symbols. An empty name or method
// fails.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

// Header values and URLs must not smuggle line breaks or other control bytes onto the wire.
bool HasControl(std::string_view s, bool allowSpace) {
  // Header values may contain spaces (allowSpace true); URLs may not.
  return std::any_of(s.begin(), s.end(), [&](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f || (!allowSpace && c == ' ');
  });
}

// Names match without regard to case, so a caller's "accept" header suppresses the default Accept
// removal below.
bool HasHeader(const Headers& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// localhost, 127.0.0.0/8 and ::1. Such requests never go through a proxy named in the
// environment (http_proxy and friends), which would otherwise take even local traffic.
bool IsLoopbackURL(std::string_view url) {
  // A URL that fails to parse counts as not loopback, so the proxy settings stay in force.
  const auto u = ParseURL(url);
  if (!u) return false;
  std::string host = u->host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  // For an IP literal only the IPv6 loopback address ::1 matches.
  if (u->ipLiteral) {
    in6_addr a6{};
    return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  // Any address whose top octet is 127 matches, e.g. 127.1.2.3.
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Shared with both callbacks through libcurl's user pointer. kept counts the bytes accepted so
// far, whether they went to the sink or into resp.body.
struct Transfer {
  const Request* req = nullptr;
  Response resp;
  std::size_t kept = 0;
  std::optional<Error> sinkError;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // kept never exceeds maxBody, so the subtraction cannot wrap. With maxBody 8192, kept 8000 and a
  // 500-byte chunk, take is 192 and the response is marked truncated.
  const std::size_t take = std::min(len, t->req->maxBody - t->kept);
  if (take > 0) {
    if (t->req->sink) {
      Status st;
      try {
        // Exceptions are caught here so none passes through libcurl's C frames. Returning 0 aborts
        // the transfer, and sinkError is reported ahead of libcurl's own result.
        st = t->req->sink(std::string_view(data, take));
      } catch (const std::exception& e) {
        st = Fail(std::string("body sink: ") + e.what());
      }
      if (!st) {
        t->sinkError = st.error();
        return 0;
      }
    } else {
      t->resp.body.append(data, take);
    }
    t->kept += take;
  }
  // A short count makes libcurl stop receiving: the rest of the body is never read.
  if (take < len) t->resp.truncated = true;
  return take;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line starts a new set of headers, so only the last response's headers remain.
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after 1xx or a followed redirect): keep only the final headers.
    t->resp.headers.clear();
    return len;
  }
  const auto colon = line.find(':');
  // Lines without a colon, including the blank line that ends the headers, and lines with an empty
  // name are skipped.
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Names keep their case as sent, and repeated headers are all kept in arrival order.
  t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

// libcurl handles of one request, released in the right order on every way out. The waker may
// run on another thread at any time, so it reaches the multi handle only under the lock.
struct Handles {
  const CurlAPI* api = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  struct Shared {
    std::mutex mu;
    CURLM* multi = nullptr;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  bool added = false;
  const Context* ctx = nullptr;
  int waker = 0;

  // The waker is removed first. The multi pointer is then taken under the lock, so a waker already
  // running either finishes first or sees null. The easy handle is detached before it is freed,
  // and the multi handle is freed after it.
  ~Handles() {
    if (waker != 0) ctx->removeWaker(waker);
    CURLM* multi = nullptr;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      multi = shared->multi;
      shared->multi = nullptr;
    }
    if (multi != nullptr && added) api->multi_remove_handle(multi, easy);
    if (easy != nullptr) api->easy_cleanup(easy);
    if (multi != nullptr) api->multi_cleanup(multi);
    if (headers != nullptr) api->slist_free_all(headers);
  }
};

}  // namespace

Status LoadCurl() {
  auto api = detail::Curl();
  if (!api) return Fail(api.error());
  return {};
}

Result<Response> CurlTransport::Do(const Context& ctx, const Request& req) {
  const std::string what = Describe(req);
  auto fail = [&](std::string_view why, ErrorCode code = ErrorCode::kFailed) {
    return Fail(code, what + ": " + std::string(why));
  };
  // A context that is already cancelled fails with its own code before any work is done.
  if (auto e = ctx.err()) return fail(e->text, e->code);

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method)) return fail("bad method");
  if (req.url.empty() || HasControl(req.url, false)) return fail("bad url");
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || HasControl(value, true)) return fail("bad header " + name);
  }
  auto timeout = req.timeout;
  if (auto deadline = ctx.deadline()) {
    // Rounding up keeps 0.4 ms of remaining time from becoming a zero time-out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    timeout = std::min(timeout, left);
  }
  // Zero or less means either the deadline has passed (the context's error is reported when set)
  // or req.timeout itself is not positive.
  if (timeout.count() <= 0) {
    if (auto e = ctx.err()) return fail(e->text, e->code);
    return fail("bad timeout");
  }

  auto loaded = detail::Curl();
  if (!loaded) return fail(loaded.error().text);
  const CurlAPI& api = **loaded;

  Handles h;
  h.api = &api;
  h.easy = api.easy_init();
  h.shared->multi = api.multi_init();
  // Whichever of the two handles was created is freed by the Handles destructor.
  if (h.easy == nullptr || h.shared->multi == nullptr) return fail("out of memory");
  CURL* easy = h.easy;
  CURLM* multi = h.shared->multi;

  // Headers exactly as given: libcurl's own defaults are removed unless the caller set them.
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's form for sending a header with an empty value; "Name:" would remove the
    // header instead.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = api.slist_append(h.headers, line.c_str());
    if (next == nullptr) return fail("out of memory");
    h.headers = next;
  }
  // "Accept:" with no value removes libcurl's default, so only the caller's headers go on the
  // wire.
  for (const char* dflt : {"Accept", "Content-Type", "Expect"}) {
    if (HasHeader(req.headers, dflt)) continue;
    curl_slist* next = api.slist_append(h.headers, (std::string(dflt) + ":").c_str());
    if (next == nullptr) return fail("out of memory");
    h.headers = next;
  }

  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {};
  const long follow = req.followRedirects ? 1L : 0L;
  CURLcode rc = CURLE_OK;
  // Once an option fails, the later set calls do nothing; rc keeps the first failure, which is
  // reported after the options are all set.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = api.easy_setopt(easy, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, follow);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy name turns the environment's proxy off for this transfer.
  if (IsLoopbackURL(req.url)) set(CURLOPT_PROXY, "");
  // The caller's trust anchors, else the deployment's (a test deployment's own CA), else the
  // system store.
  const std::string caFile =
      !opts_.caFile.empty() ? opts_.caFile : std::string(settings::kTLSCAFile);
  if (!caFile.empty()) {
    set(CURLOPT_CAINFO, caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_HTTPHEADER, h.headers);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  // A body, or one of POST, PUT or PATCH, sends the data as a POST; CUSTOMREQUEST then puts the
  // real method name on the wire, e.g. a DELETE with a body.
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, req.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (rc != CURLE_OK) return fail(LowerFirst(api.easy_strerror(rc)));

  // added is set only after attaching succeeds, so the destructor detaches only an attached
  // handle.
  if (const CURLMcode mc = api.multi_add_handle(multi, easy); mc != CURLM_OK) {
    return fail(LowerFirst(api.multi_strerror(mc)));
  }
  h.added = true;

  // Cancelling the context interrupts curl_multi_poll at once.
  h.ctx = &ctx;
  // The lambda holds its own reference to shared, so it stays valid even if it runs while Handles
  // is being destroyed; the null check under the lock skips a multi handle that is already being
  // freed.
  h.waker = ctx.addWaker([shared = h.shared, &api] {
    std::lock_guard<std::mutex> lock(shared->mu);
    if (shared->multi != nullptr) api.multi_wakeup(shared->multi);
  });

  for (;;) {
    int running = 0;
    if (const CURLMcode mc = api.multi_perform(multi, &running); mc != CURLM_OK) {
      return fail(LowerFirst(api.multi_strerror(mc)));
    }
    // No transfer is running: the request has finished, whether it succeeded or failed.
    if (running == 0) break;
    if (auto e = ctx.err()) return fail(e->text, e->code);
    // libcurl shortens the wait to its own timers, including the request time-out.
    if (const CURLMcode mc = api.multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      return fail(LowerFirst(api.multi_strerror(mc)));
    }
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  // All queued messages are read; result stays CURLE_OK if none belongs to this handle.
  while (CURLMsg* msg = api.multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  if (t.sinkError) return Fail(*t.sinkError);
  // The short count from OnBody at the body cap makes libcurl report a write error; that case
  // counts as success with truncated set.
  const bool cut = result == CURLE_WRITE_ERROR && t.resp.truncated;
  long status = 0;
  // The status stays 0 when no response arrived.
  api.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  if (result != CURLE_OK && !cut) {
    // A cancellation during the transfer reports the context's error instead of libcurl's.
    if (auto e = ctx.err()) return fail(e->text, e->code);
    auto err = fail(LowerFirst(errbuf[0] != '\0' ? errbuf : api.easy_strerror(result)));
    // The answer's status arrived before the body failed: it still counts for callers that
    // decide by status.
    if (req.keepStatusOnBodyError && status > 0) {
      // The response keeps its status and the body read so far, and the failure is carried in
      // bodyError.
      t.resp.bodyError = std::move(err.value());
      return std::move(t.resp);
    }
    return err;
  }
  return std::move(t.resp);
}

}  // namespace zarn::net
