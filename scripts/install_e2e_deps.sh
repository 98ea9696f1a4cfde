#!/usr/bin/env bash
# Installs the pinned official MCP client the end-to-end tests drive zorv-desktop with
# (git-ignored node_modules, exact versions from the lock file).
set -euo pipefail
cd "$(dirname "$0")/../tests/e2e"
npm ci --no-audit --no-fund --ignore-scripts
