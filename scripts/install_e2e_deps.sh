#!/usr/bin/env bash
# Installs the pinned npm packages the end-to-end tests drive zorv-desktop with: the official
# MCP client and puppeteer-core for the page (git-ignored node_modules, exact versions from the
# lock file; puppeteer-core fetches no browser).
set -euo pipefail
cd "$(dirname "$0")/../tests/e2e"
npm ci --no-audit --no-fund --ignore-scripts
