// Key files come from disk, where anyone with access to the keys directory could have put
// anything: parse arbitrary bytes, and run the whole open path on files of cheap scrypt cost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/support/keyfile_reference.hpp"
#include "keys/keyfile.hpp"

using zarn::SecureBytes;
namespace detail = zarn::keys::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = detail::ParseKeyFile(text);
  // The key text never reaches the JSON library, yet the same texts are accepted with the
  // same key as when the library parsed them whole.
  const auto reference = zarn::testing::ReferenceParseKeyFile(text);
  if (file.has_value() != reference.ok || (file && file->key.view() != reference.key)) {
    std::abort();
  }
  // The key is written by hand, exactly as the library would write it.
  SecureBytes quoted;
  detail::AppendJSONString(quoted, text);
  if (quoted.view() != nlohmann::json(std::string(text))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
    std::abort();
  }
  if (!file) return 0;

  // What we write, we read back unchanged.
  auto again = detail::ParseKeyFile(detail::EncodeKeyFile(*file).view());
  if (!again || detail::KeyFileJSON(*again) != detail::KeyFileJSON(*file)) std::abort();

  // The caps admit costs of up to 1 GiB and seconds per derivation; keep the runs fast.
  if (file->n > 1024 || file->r > 8 || file->p > 4) return 0;
  static const SecureBytes pass{std::string_view("fuzz-passphrase")};
  static const SecureBytes empty;
  for (std::string_view purpose : {"ledger", "wallet"}) {
    for (const SecureBytes* p : {&pass, &empty, static_cast<const SecureBytes*>(nullptr)}) {
      auto key = detail::OpenKeyFile(text, purpose, p);
      if (key && !key->valid()) std::abort();
    }
  }
  return 0;
}
