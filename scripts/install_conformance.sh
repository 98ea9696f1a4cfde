#!/usr/bin/env bash
# Installs the official MCP conformance suite the conformance test runs against zorv-desktop
# (git-ignored tests/conformance/node_modules, exact versions from the lock file).
set -euo pipefail
cd "$(dirname "$0")/../tests/conformance"
npm ci --no-audit --no-fund --ignore-scripts
