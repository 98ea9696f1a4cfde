#!/usr/bin/env bash
# Installs the pinned JSON Schema validator the server tests use (git-ignored node_modules).
set -euo pipefail
cd "$(dirname "$0")/../zorv-server/tests/schema_check"
npm ci --no-audit --no-fund --ignore-scripts
