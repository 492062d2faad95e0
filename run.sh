#!/usr/bin/env bash
# Installs what is missing, builds the program, its library and example_media/,
# then opens the test window from the build folder, where example_media/ lies.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
cd build
exec ./bin/tavrel-test
