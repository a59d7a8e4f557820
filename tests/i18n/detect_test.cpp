#include "i18n/detect.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace zarn::i18n {
namespace {

struct DetectCase {
  std::string_view option;
  std::string_view lcAll;
  std::string_view lang;
  std::string_view want;
};

TEST(Detect, ChoosesFromOptionThenLocale) {
  const DetectCase cases[] = {
      // Accepted option values decide, whatever the locale says.
      {"en", "zh_TW.UTF-8", "zh_TW.UTF-8", "en"},
      {"en-gb", "zh_TW.UTF-8", "", "en"},
      {"en-us", "", "zh_HK.UTF-8", "en"},
      {"zh", "C", "en_US.UTF-8", "zh"},
      {"zh-hk", "", "C", "zh"},
      {"zh-tw", "en_GB.UTF-8", "", "zh"},
      {"zh-hant", "", "", "zh"},
      // Case and surrounding white space do not matter.
      {"  ZH-TW\t", "C", "C", "zh"},
      {"\nEn-Us ", "zh_TW.UTF-8", "", "en"},
      {" zh-Hant ", "", "", "zh"},
      // Simplified Chinese and other values are not accepted: the locale decides.
      {"zh-cn", "", "C", "en"},
      {"zh-cn", "", "zh_TW.UTF-8", "zh"},
      {"zh_TW", "", "C", "en"},
      {"fr", "", "zh_HK.UTF-8", "zh"},
      {"chinese", "C", "C", "en"},
      // No option: LC_ALL when set, LANG only when LC_ALL is blank.
      {"", "", "", "en"},
      {"", "en_US.UTF-8", "zh_TW.UTF-8", "en"},
      {"", "C", "zh_TW.UTF-8", "en"},
      {"", "zh_TW.UTF-8", "en_US.UTF-8", "zh"},
      {"", "", "zh_TW.UTF-8", "zh"},
      {"", "  \t ", "zh_HK.UTF-8", "zh"},
      {"", "", " ZH_TW.UTF-8 ", "zh"},
      {"", "  Zh_HK ", "", "zh"},
      {"", "", "zh", "zh"},
      {"", "", "z", "en"},
      {"", "", "en_US.UTF-8", "en"},
      // A locale must begin with zh, not merely contain it.
      {"", "", "en_ZH", "en"},
      {"", "x-zh", "", "en"},
  };
  for (const DetectCase& c : cases) {
    EXPECT_EQ(Detect(c.option, c.lcAll, c.lang), c.want)
        << "option='" << c.option << "' LC_ALL='" << c.lcAll << "' LANG='" << c.lang << "'";
  }
}

}  // namespace
}  // namespace zarn::i18n
