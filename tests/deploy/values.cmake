# Values shared by the test deployment's settings and the tests that use it.
# The port of the tests' HTTPS server for the deployment's primary ledger host and release
# feed; tests that listen on it hold the ctest resource lock "deploy-port" and a machine-wide
# lock file, so that no two use it at once.
set(ZARN_DEPLOY_PORT 47443)
