#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the default build, then the mixer's tests again under ThreadSanitizer, then everything
# tested again under AddressSanitizer, LeakSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
ctest --preset default
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
