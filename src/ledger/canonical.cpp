/*
 * Turns an nlohmann JSON value into its canonical text with a recursive Writer that appends to one
 * output string. Scalars go to AppendInteger, AppendCanonicalDouble and AppendCanonicalString.
 * Arrays keep their order, while objects are written with their members sorted by raw key bytes,
 * so an ordered_json and a json with the same members give the same text. Each nested container
 * adds one to the depth, which is checked against kCanonicalMaxDepth before any of that container
 * is written. CanonicalOf turns exceptions thrown during the walk into failed results.
 */
#include "ledger/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "base/strings.hpp"

namespace zarn::ledger {
namespace {

// Integral doubles up to this magnitude are printed as integers; larger ones take the positional
// path, e.g. 1e16 comes out as "1" followed by sixteen zeros.
constexpr double kMaxExactInteger = 9007199254740991.0;  // 2^53 - 1

template <class Int>
void AppendInteger(std::string& out, Int v) {
  // 24 bytes hold any 64-bit integer: the longest, INT64_MIN or UINT64_MAX, is 20 characters.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

template <class Json>
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // depth counts the containers around v. The top-level value is at 0 and its array or object is
  // checked at 1, so 512 nested containers are accepted and the 513th is refused.
  Status Write(const Json& v, std::size_t depth) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
      case T::null:
        out_.append("null");
        return {};
      case T::boolean:
        out_.append(v.template get_ref<const typename Json::boolean_t&>() ? "true" : "false");
        return {};
      case T::number_integer:
        AppendInteger(out_, v.template get_ref<const typename Json::number_integer_t&>());
        return {};
      case T::number_unsigned:
        AppendInteger(out_, v.template get_ref<const typename Json::number_unsigned_t&>());
        return {};
      case T::number_float:
        AppendCanonicalDouble(out_, v.template get_ref<const typename Json::number_float_t&>());
        return {};
      case T::string:
        AppendCanonicalString(out_, v.template get_ref<const typename Json::string_t&>());
        return {};
      case T::array:
        return WriteArray(v, depth + 1);
      case T::object:
        return WriteObject(v, depth + 1);
      case T::binary:
      case T::discarded:
        break;
    }
    // Binary and discarded values have no JSON text, so they fall out of the switch to this error.
    return Fail(std::string("canonical: unsupported ") + v.type_name());
  }

 private:
  static Status TooDeep() { return Fail("canonical: nesting deeper than 512 levels"); }

  Status WriteArray(const Json& v, std::size_t depth) {
    if (depth > kCanonicalMaxDepth) return TooDeep();
    out_.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_.push_back(',');
      first = false;
      if (auto st = Write(item, depth); !st) return st;
    }
    out_.push_back(']');
    return {};
  }

  Status WriteObject(const Json& v, std::size_t depth) {
    if (depth > kCanonicalMaxDepth) return TooDeep();
    using Entry = std::pair<const std::string*, const Json*>;
    std::vector<Entry> entries;
    entries.reserve(v.size());
    for (auto it = v.cbegin(); it != v.cend(); ++it) entries.emplace_back(&it.key(), &it.value());
    // Byte order of the raw key bytes (unsigned comparison, so UTF-8 sorts by code point).
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      const std::size_t n = std::min(a.first->size(), b.first->size());
      // Keys compare on their common prefix and then by length, so "a" sorts before "ab" and "ab"
      // before "b".
      const int c = n == 0 ? 0 : std::memcmp(a.first->data(), b.first->data(), n);
      return c != 0 ? c < 0 : a.first->size() < b.first->size();
    });
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, value] : entries) {
      if (!first) out_.push_back(',');
      first = false;
      AppendCanonicalString(out_, *key);
      out_.push_back(':');
      if (auto st = Write(*value, depth); !st) return st;
    }
    out_.push_back('}');
    return {};
  }

  std::string& out_;
};

template <class Json>
Result<std::string> CanonicalOf(const Json& value) {
  try {
    std::string out;
    Writer<Json> w(out);
    if (auto st = w.Write(value, 0); !st) return Fail(st.error());
    return out;
  } catch (const std::bad_alloc&) {
    return Fail("canonical: out of memory");
  } catch (const std::exception& e) {
    return Fail(std::string("canonical: ") + e.what());
  }
}

}  // namespace

void AppendCanonicalString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy runs of printable ASCII at once.
    std::size_t run = i;
    while (run < text.size() && !NeedsEscape(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Valid sequences are written back unchanged; an invalid byte becomes U+FFFD.
      base::AppendUTF8(out, base::DecodeUTF8(text, i));
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.push_back('"');
}

void AppendCanonicalDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (std::trunc(value) == value && std::fabs(value) <= kMaxExactInteger) {
    AppendInteger(out, static_cast<std::int64_t>(value));  // -0.0 becomes 0
    return;
  }
  // Shortest round-trip digits in scientific form ("d.ddde±x"), then laid out positionally.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < epos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exp = 0;
  std::string_view e = sci.substr(epos + 1);
  // from_chars does not accept a leading '+', so it is dropped from positive exponents.
  if (!e.empty() && e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  // The digits d1 d2 ... dk stand for d1.d2...dk × 10^exp; `point` digits precede the point.
  const long point = static_cast<long>(exp) + 1;
  const auto ndigits = static_cast<long>(digits.size());
  // For example, 0.00123 gives "1.23e-03": digits "123", exp -3, point -2, written as "0.00123".
  // Likewise 123.45 gives "1.2345e+02": point 3, written as "123.45".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= ndigits) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - ndigits), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

Result<std::string> Canonical(const nlohmann::ordered_json& value) { return CanonicalOf(value); }
Result<std::string> Canonical(const nlohmann::json& value) { return CanonicalOf(value); }

}  // namespace zarn::ledger
