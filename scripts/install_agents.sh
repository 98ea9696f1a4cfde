#!/usr/bin/env bash
# Installs the pinned coding-agent programs the wiring test drives against the entries
# `zorv wire-harnesses` writes (git-ignored tests/agents/node_modules, exact versions from the
# lock file). No package scripts run: the test starts each agent's platform program itself.
set -euo pipefail
cd "$(dirname "$0")/../tests/agents"
npm ci --no-audit --no-fund --ignore-scripts
