# Deployment settings. Every host, key and contract address the program talks to lives here,
# as a cache variable with a documented default, and reaches the code through one generated
# header (base/settings.hpp). Defaults under the reserved ".invalid" domain are placeholders:
# a feature whose setting is still a placeholder refuses to run instead of talking to a wrong
# host. Set them at configure time, for example -DZARN_LEDGER_PRIMARY_HOST=ledger.example.org, or
# all at once from a cache script (cmake -C FILE; tests/deploy/settings.cmake is the test one).
set(ZARN_LEDGER_PRIMARY_HOST "ledger-primary.zarn.invalid" CACHE STRING
  "Host of the primary ledger site and release feed, optionally host:port (https, path /agent-ledger/api)")
set(ZARN_LEDGER_FALLBACK_HOST "ledger-fallback.zarn.invalid" CACHE STRING
  "Host of the fallback ledger site and release feed, optionally host:port (https, path /agent-ledger/api)")
set(ZARN_EXPLORER_DOMAIN "explorer.zarn.invalid" CACHE STRING
  "Domain of the Dezav0 block explorer; never accepted as a ledger host")
set(ZARN_REFUSED_IPV4 "" CACHE STRING
  "An IPv4 address that is never used as a host (empty: none)")
set(ZARN_FEED_PUBLIC_KEY "" CACHE STRING
  "Ed25519 public key of the release feed, standard base64 of 32 bytes (empty: updates refused)")
set(ZARN_FEED_ROTATION_KEY "" CACHE STRING
  "A second Ed25519 release feed key, accepted beside ZARN_FEED_PUBLIC_KEY while the publisher moves to another key (empty: none)")
if(NOT ZARN_FEED_ROTATION_KEY STREQUAL "")
  if(ZARN_FEED_PUBLIC_KEY STREQUAL "")
    message(FATAL_ERROR "ZARN_FEED_ROTATION_KEY is set but ZARN_FEED_PUBLIC_KEY is not")
  endif()
  if(NOT ZARN_FEED_ROTATION_KEY MATCHES "^[A-Za-z0-9+/]+=?=?$")
    message(FATAL_ERROR "ZARN_FEED_ROTATION_KEY must be standard base64 of 32 bytes")
  endif()
  string(LENGTH "${ZARN_FEED_ROTATION_KEY}" zarn_rotation_key_length)
  if(NOT zarn_rotation_key_length EQUAL 44)
    message(FATAL_ERROR "ZARN_FEED_ROTATION_KEY must be standard base64 of 32 bytes (44 characters)")
  endif()
endif()
set(ZARN_DEZAV0_RPC_URLS "" CACHE STRING
  "Default Dezav0 JSON-RPC endpoints, comma-separated, tried in order (empty: https://<ledger host>/rpc/0 of the primary, then the fallback ledger host)")
set(ZARN_ERC8004_REGISTRY "" CACHE STRING
  "Address of the ERC-8004 identity registry on Dezav0, 0x and 40 hex digits, mixed case only with its EIP-55 checksum (empty: registration refused)")
set(ZARN_ERC8004_MAX_FEE_WEI "100000000000000000" CACHE STRING
  "Largest fee (gas price x gas limit, in wei) a registration transaction may cost; dearer ones are refused before signing")
if(NOT ZARN_ERC8004_REGISTRY STREQUAL "" AND NOT ZARN_ERC8004_REGISTRY MATCHES "^0x[0-9a-fA-F]+$")
  message(FATAL_ERROR "ZARN_ERC8004_REGISTRY must be 0x and 40 hex digits")
endif()
string(LENGTH "${ZARN_ERC8004_REGISTRY}" zarn_registry_length)
if(NOT ZARN_ERC8004_REGISTRY STREQUAL "" AND NOT zarn_registry_length EQUAL 42)
  message(FATAL_ERROR "ZARN_ERC8004_REGISTRY must be 0x and 40 hex digits")
endif()
if(NOT ZARN_ERC8004_MAX_FEE_WEI MATCHES "^[0-9]+$")
  message(FATAL_ERROR "ZARN_ERC8004_MAX_FEE_WEI must be a decimal number of wei")
endif()
set(ZARN_FACILITATOR_URL "https://x402.org/facilitator" CACHE STRING
  "Base URL of the public x402 testnet facilitator")
set(ZARN_BASE_SEPOLIA_EXPLORER "https://sepolia.basescan.org" CACHE STRING
  "Base URL of the Base Sepolia block explorer (transaction links are <base>/tx/<hash>)")

set(ZARN_TLS_CA_FILE "" CACHE STRING
  "PEM file of the trust anchors for HTTPS, used instead of the system store (empty: the system store)")
set(ZARN_SYSTEM_PROGRAM_DIRS "/usr/sbin:/usr/bin:/sbin:/bin" CACHE STRING
  "Directories, colon-separated, where the programs run as root (systemctl, nvidia-smi, rocm-smi, lspci) are found; PATH is never searched")

# The values become C++ string literals, and the hosts parts of URLs: refuse what would break either.
foreach(var ZARN_LEDGER_PRIMARY_HOST ZARN_LEDGER_FALLBACK_HOST)
  set(value "${${var}}")
  if(NOT value STREQUAL "" AND NOT value MATCHES "^([A-Za-z0-9._-]+|\\[[0-9A-Fa-f:.]+\\])(:([0-9]+))?$")
    message(FATAL_ERROR "${var} must be a host name or address, optionally followed by :port (got '${value}')")
  endif()
  if(CMAKE_MATCH_3 AND (CMAKE_MATCH_3 LESS 1 OR CMAKE_MATCH_3 GREATER 65535))
    message(FATAL_ERROR "${var}: port ${CMAKE_MATCH_3} is out of range")
  endif()
endforeach()
foreach(var ZARN_EXPLORER_DOMAIN ZARN_REFUSED_IPV4 ZARN_FEED_PUBLIC_KEY ZARN_FEED_ROTATION_KEY ZARN_DEZAV0_RPC_URLS
    ZARN_ERC8004_REGISTRY ZARN_ERC8004_MAX_FEE_WEI ZARN_FACILITATOR_URL ZARN_BASE_SEPOLIA_EXPLORER ZARN_TLS_CA_FILE
    ZARN_SYSTEM_PROGRAM_DIRS)
  if("${${var}}" MATCHES "[\"\\\n]")
    message(FATAL_ERROR "${var} must not hold a double quote, backslash or line break")
  endif()
endforeach()
# Programs that root runs are never looked up relative to whatever directory it runs in.
string(REPLACE ":" ";" zarn_program_dirs "${ZARN_SYSTEM_PROGRAM_DIRS}")
foreach(dir IN LISTS zarn_program_dirs)
  if(NOT dir MATCHES "^/")
    message(FATAL_ERROR "ZARN_SYSTEM_PROGRAM_DIRS must list absolute directories (got '${dir}')")
  endif()
endforeach()
if(NOT ZARN_TLS_CA_FILE STREQUAL "" AND NOT EXISTS "${ZARN_TLS_CA_FILE}")
  message(WARNING "ZARN_TLS_CA_FILE ${ZARN_TLS_CA_FILE} does not exist on this machine")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.hpp.in
  ${PROJECT_BINARY_DIR}/generated/base/settings.hpp @ONLY)
