#!/usr/bin/env bash
# The host build with gcc, warnings as errors, and every test: unit, Java, CLI.
set -euo pipefail
cd "$(dirname "$0")/.."
# The committed format (.clang-format) holds for every C and C++ file.
git ls-files -z '*.c' '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
ctest --preset release
