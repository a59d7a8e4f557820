// Dezav0 JSON-RPC answers come from the network: decode arbitrary bodies under arbitrary
// statuses and read every kind of result the registration uses from what decodes. Input: two
// bytes of status (big-endian, modulo 1000), then the body. The body also goes through the
// endpoint check, which reads operator input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "erc8004/register.hpp"
#include "erc8004/rpc.hpp"

namespace {

// No control character reaches a log line or a terminal.
bool Printable(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace e = zarn::erc8004;
  if (size < 2) return 0;
  const int status = ((data[0] << 8) | data[1]) % 1000;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  auto raw = e::DecodeAnswer("eth_call", status, body);
  if (!raw) {
    if (!Printable(raw.error().text) || raw.error().text.size() > 600) std::abort();
  } else {
    (void)e::parseHex(*raw);
    if (auto gas = e::gasLimit(*raw); gas && *gas == 0) std::abort();
    if (auto hash = e::txHash(*raw); hash && hash->size() != 66) std::abort();
    if (auto logs = e::decodeLogs(*raw)) {
      const auto regs = e::pickRegistrations(*logs, "0x5FbDB2315678afecb367f032d93F642f64180aa3",
                                             "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
      if (regs.size() > logs->size()) std::abort();
      for (const auto& r : regs) {
        if (r.id == 0 || r.tx.size() != 66) std::abort();
      }
    }
    if (auto receipt = e::decodeReceipt(*raw); receipt && *receipt) {
      (void)e::agentID(**receipt, "0x5FbDB2315678afecb367f032d93F642f64180aa3",
                       "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
    }
    if (auto owner = e::decodeOwner(*raw); owner && !owner->empty() && owner->size() != 42) {
      std::abort();
    }
    if (auto meta = e::decodeMetadata(*raw)) {
      (void)e::metaMatches(*meta, "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
    }
  }

  // The record file is written by the service account and read by root.
  if (auto rec = e::ParseRecord(body)) {
    auto again = e::ParseRecord(e::RecordJSON(*rec));
    if (!again || again->AgentID != rec->AgentID || again->Tx != rec->Tx ||
        again->Nonce != rec->Nonce) {
      std::abort();
    }
  }
  (void)e::EnabledIn(body);

  // A cleaned endpoint is a fixed point of the check.
  if (auto url = e::SanitizeRPC(body)) {
    auto again = e::SanitizeRPC(*url);
    if (!again || *again != *url) std::abort();
  }
  return 0;
}
