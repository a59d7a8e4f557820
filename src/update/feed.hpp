// The signed release feed: one small JSON manifest naming the newest release for one CPU
// architecture, signed with Ed25519 by the publisher over its canonical JSON form (every key
// but "signature"). Fetched from the primary release host, then the fallback one. A manifest
// may carry "expires", a time after which it is stale: a host that keeps serving an old manifest
// cannot hold a machine back for longer than the publisher allowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace zarn::update {

inline constexpr std::string_view kFeedPath = "/downloads/wallet/linux/latest.json";
// Larger manifests are cut here and then fail to parse.
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;
// Largest package, and largest executable inside one.
inline constexpr std::int64_t kMaxPackageSize = std::int64_t{64} << 20;
inline constexpr std::chrono::milliseconds kFeedTimeout{30000};
// The User-Agent of feed requests: the bare program name.
inline constexpr std::string_view kUserAgent = "zarn-agent";

using Clock = std::chrono::system_clock;

struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;  // lower case
  std::int64_t Size = 0;
  std::string Arch;
  // "expires": from then on the manifest is stale. Absent (or null) in the document: never.
  std::optional<Clock::time_point> Expires;
};

// The two feed URLs, primary release host first. In a build whose release hosts are still
// placeholders they name hosts that FetchVerified refuses to contact.
std::vector<std::string> DefaultFeed();

// Tries each URL in order and returns the raw bytes of the first manifest that verifies with
// `publicKey`. Only the last URL's error is returned; no URL at all gives "no feed". With no
// client, libcurl is used. `timeout` bounds each request; `ctx` cancels them. Given `now`, a
// manifest that has expired by then does not end the search: the next URL is tried, and the
// first expired one is returned only when no URL gives one that verifies and is current.
Result<std::string> FetchVerified(const Context& ctx, const std::vector<std::string>& urls,
                                  std::string_view publicKey, net::Transport* client = nullptr,
                                  std::chrono::milliseconds timeout = kFeedTimeout,
                                  std::optional<Clock::time_point> now = std::nullopt);

// Checks the signature and then every field. A blank key text selects the built-in keys (the
// feed key, and the rotation key when the build has one); any other text is decoded as given.
Result<Manifest> Verify(std::string_view bytes, std::string_view publicKey);
// Verify with a signature by any one of `keys`, each a base64 key text decoded as given. Every
// key must decode to 32 bytes ("invalid embedded public key"); no key at all verifies nothing.
Result<Manifest> VerifyAny(std::string_view bytes, const std::vector<std::string_view>& keys);
// The key texts a blank key selects: the feed key, then the rotation key when it is set.
std::vector<std::string_view> BuiltInKeys();

// Whether the manifest is stale at `now` (never without "expires").
bool Expired(const Manifest& m, Clock::time_point now);
// The log line of a manifest that is stale at `now`, or nothing: "feed expired at <UTC time>".
std::optional<std::string> ExpiredLine(const Manifest& m, Clock::time_point now);

// The manifest as Verify reads it: a JSON object whose numbers are all 64-bit floats. A key
// that occurs twice in one object, a number out of the float range, invalid UTF-8 or anything
// but an object gives "manifest not an object".
Result<nlohmann::json> ParseManifest(std::string_view bytes);

// The canonical text of `doc` without its top-level "signature": what the publisher signs.
// `doc` itself is left as it is. Errors of the canonical writer are returned unchanged.
Result<std::string> CanonicalManifest(const nlohmann::json& doc);

// 1 when a is newer than b, -1 when older, 0 when equal or when either is not a version.
int CompareVersions(std::string_view a, std::string_view b);
// Whether CompareVersions reads the text as a version (one to three numbers, an optional
// pre-release part, white space around).
bool IsVersion(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string SumHex(std::string_view bytes);

// The steps of Verify after the signature check, exposed for tests and tools.
Result<Manifest> validate(const nlohmann::json& doc);
// An integer from a JSON text of decimal digits or from a number without fraction; a null
// pointer stands for an absent value. Every failure is "bad size".
Result<std::int64_t> asInt(const nlohmann::json* value);
// The package-URL rules: https on a release host, no user information, never the explorer
// domain or the refused IPv4 address. Every refusal is "package url not allowed".
Status urlAllowed(std::string_view url);
// Whether a URL's host (IPv6 without brackets) and port (its digits, empty when it names none)
// lie on a release host setting ("host" or "host:port"): the same host or one under it, and,
// when the setting names a port, the same port (443 for a URL that names none).
bool OnReleaseHost(std::string_view host, std::string_view port, std::string_view setting);

}  // namespace zarn::update
