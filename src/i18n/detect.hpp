// Choice of the output language.
#pragma once

#include <string>
#include <string_view>

namespace zarn::i18n {

// Returns "en" or "zh". An explicit option value of en, en-gb, en-us, zh, zh-hk, zh-tw or zh-hant
// (any case, surrounding white space ignored) decides; any other value, including an empty one,
// falls back to the locale: LC_ALL, or LANG when LC_ALL is blank, beginning with "zh" gives "zh".
std::string Detect(std::string_view option, std::string_view lcAll, std::string_view lang);

}  // namespace zarn::i18n
