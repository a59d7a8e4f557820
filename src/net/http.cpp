/*
 * Header lookup without regard to case: FindHeader walks the list in order and returns the value
 * of the first name that EqualFold matches.
 */
#include "net/http.hpp"

#include <algorithm>
#include <cctype>

namespace zarn::net {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Each char is cast to unsigned char first, because tolower is undefined for negative
           // values.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const {
  return FindHeader(headers, name);
}

}  // namespace zarn::net
