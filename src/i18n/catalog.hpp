// The English and Traditional Chinese message catalogs. Both are fixed tables built at compile
// time, so choosing and reading one costs nothing at start-up.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zarn::i18n {

inline constexpr std::size_t kKeyCount = 75;

// One catalog entry: a message key and its text in the catalog's language.
struct Message {
  std::string_view key;
  std::string_view text;
};

// A catalog is its entries in key-list order. The storage is static and lives for the whole
// program, so a Catalog may be copied and kept freely.
using Catalog = std::span<const Message>;

// Every message key, in catalog order.
std::span<const std::string_view> Keys();

const Catalog& English();
const Catalog& Chinese();
// "zh" selects the Chinese catalog; any other code the English one.
const Catalog& ForLanguage(std::string_view code);

// The key's text in catalog; when absent there, its English text; when absent there too, the
// key itself.
std::string_view catalogText(const Catalog& catalog, std::string_view key);

}  // namespace zarn::i18n
