# Values shared by the test deployment's settings and the tests that use it.
# The port of the tests' HTTPS server for the deployment's primary ledger host and release
# feed; tests that listen on it hold the ctest resource lock "deploy-port" and a machine-wide
# lock file, so that no two use it at once.
set(ZARN_DEPLOY_PORT 47443)
# The test chains of the registration tests (tests/interop/erc8004): one of chain id 5680 and one
# of another id, tried first; and the registry, the first contract the deterministic ganache
# account deploys there.
set(ZARN_DEPLOY_DEZAV0_PORT 28545)
set(ZARN_DEPLOY_OTHER_CHAIN_PORT 28546)
set(ZARN_DEPLOY_REGISTRY 0xe78A0F7E598Cc8b0Bb87894B0F60dD2a88d6a8Ab)
# The paywall's facilitator: the x402 interop suite starts the reference facilitator on this
# port (ctest resource lock "facilitator-port").
set(ZARN_DEPLOY_FACILITATOR_PORT 28547)
