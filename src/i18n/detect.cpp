#include "i18n/detect.hpp"

#include "base/strings.hpp"

namespace zarn::i18n {

std::string Detect(std::string_view option, std::string_view lcAll, std::string_view lang) {
  const std::string chosen = base::ToLowerASCII(base::TrimView(option));
  if (chosen == "en" || chosen == "en-gb" || chosen == "en-us") return "en";
  if (chosen == "zh" || chosen == "zh-hk" || chosen == "zh-tw" || chosen == "zh-hant") return "zh";

  // LANG counts only when LC_ALL is blank, as with the C library's own locale lookup.
  std::string_view locale = base::TrimView(lcAll);
  if (locale.empty()) locale = base::TrimView(lang);
  return base::StartsWith(base::ToLowerASCII(locale), "zh") ? "zh" : "en";
}

}  // namespace zarn::i18n
