#!/usr/bin/env bash
# The host build with gcc, warnings as errors, and every test: unit, Java, CLI.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
ctest --preset release
