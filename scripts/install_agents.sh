#!/usr/bin/env bash
# Installs the pinned coding-agent programs the wiring test drives against the entries
# `zorv wire-harnesses` writes (git-ignored tests/agents/node_modules, exact versions from the
# lock file). No package scripts run: the test starts each agent's platform program itself.
set -euo pipefail
cd "$(dirname "$0")/../tests/agents"
npm ci --no-audit --no-fund --ignore-scripts
# npm skips an optional package it could not unpack (a full disk, a cut download) and still
# succeeds: each agent's platform program must be there.
case "$(uname -m)" in
  x86_64) arch=x64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) arch="$(uname -m)" ;;
esac
for program in "@anthropic-ai/claude-code-linux-$arch/claude" "@openai/codex-linux-$arch" \
  "@google/gemini-cli/bundle/gemini.js"; do
  if [ ! -e "node_modules/$program" ]; then
    echo "install_agents: node_modules/$program is missing after npm ci; run it again" >&2
    exit 1
  fi
done
