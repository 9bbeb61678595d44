#!/usr/bin/env bash
# The web client, account and update check cases that talk to a loopback HTTPS server, inside a private
# network namespace so that nothing can leave the machine. Argument: the tolva_cfg_tests binary.
set -u
tests="$1"

source "$(dirname "$0")/../../e2e/netns_prelude.sh"
exec env TOLVA_CFG_NETNS=1 "$tests" --gtest_filter='WebExchange.*:RunUpdateCheck.ManifestOverHttps:AccountNet.*'
