# The test deployment: a build of the same sources whose deployment settings name servers that
# the tests start themselves on 127.0.0.1, made by scripts/test as a cache preload:
#   cmake -S . -B build/test-deploy -C tests/deploy/settings.cmake ...
# Every value is forced, so a build directory configured before a value changed takes the new one.
# FOR TESTS ONLY. The keys beside this file are public in the repository (make-certs.sh made
# them); a build configured with them trusts anyone who has read this repository.
include(${CMAKE_CURRENT_LIST_DIR}/values.cmake)

set(ZARN_LEDGER_PRIMARY_HOST "127.0.0.1:${ZARN_DEPLOY_PORT}" CACHE STRING
  "Primary ledger and release feed: the tests' own HTTPS server" FORCE)
# The fallback stays a placeholder: nothing is ever sent there.
set(ZARN_LEDGER_FALLBACK_HOST "ledger-fallback.zarn.invalid" CACHE STRING
  "Fallback ledger and release feed (placeholder)" FORCE)
# The public half of feed-test-key.pem (test-only).
set(ZARN_FEED_PUBLIC_KEY "NP2087tE0TFjkA/aGZ7CufFPpW9wkH8BVnd1Va9FrxU=" CACHE STRING
  "Release feed key: the test key" FORCE)
# The public half of feed-rotation-test-key.pem (test-only): the second key of a key rotation.
set(ZARN_FEED_ROTATION_KEY "Z0/U7EbN1i0/xPuHFixDd7QJHVqFaLXkuRLvxPDCxCY=" CACHE STRING
  "Release feed rotation key: the second test key" FORCE)
# The test CA (test-only), instead of the system store.
set(ZARN_TLS_CA_FILE "${CMAKE_CURRENT_LIST_DIR}/ca.pem" CACHE STRING "Trust anchors: the test CA" FORCE)
# The registration tests' chains and registry.
set(ZARN_DEZAV0_RPC_URLS
  "http://127.0.0.1:${ZARN_DEPLOY_OTHER_CHAIN_PORT},http://127.0.0.1:${ZARN_DEPLOY_DEZAV0_PORT}"
  CACHE STRING "Dezav0 endpoints: the tests' chain of another id, then their chain 5680" FORCE)
set(ZARN_ERC8004_REGISTRY "${ZARN_DEPLOY_REGISTRY}" CACHE STRING "The tests' registry" FORCE)
# The paywall's facilitator: the reference facilitator the x402 interop suite starts.
set(ZARN_FACILITATOR_URL "http://127.0.0.1:${ZARN_DEPLOY_FACILITATOR_PORT}" CACHE STRING
  "x402 facilitator: the tests' local one" FORCE)
# The programs it runs as root (systemctl, the graphics tools) are the stand-ins that the
# deployment tests put into this directory of the build, never the machine's own.
set(ZARN_SYSTEM_PROGRAM_DIRS "${CMAKE_BINARY_DIR}/stand-ins" CACHE STRING
  "Programs run as root: the tests' stand-ins" FORCE)
# Only the executables are built here; the tests live in the main test build.
set(ZARN_TESTS OFF CACHE BOOL "Build the tests" FORCE)
