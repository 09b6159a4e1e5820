#!/usr/bin/env bash
# static-analysis.sh BUILD_DIR: clang-tidy (checks in .clang-tidy) and
# cppcheck over the project's sources; any finding fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cd "$root"
sources=$(git ls-files 'common/*.cpp' 'fanout/*.cpp' 'exchange/*.cpp' 'bench/*.cpp' 'tests/*.cpp')

printf '%s\n' $sources | xargs -P"$(nproc)" -n1 clang-tidy -p "$build" --quiet

cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ \
    --enable=warning,performance,portability --inline-suppr \
    --suppress=missingIncludeSystem \
    -I common -I fanout -I exchange -I tests $(git ls-files 'common/*.cpp' 'fanout/*.cpp' 'exchange/*.cpp' 'bench/*.cpp' \
        'tests/support.cpp' 'tests/scripted_aio.cpp' 'tests/no_uring_launcher.cpp')
echo "static analysis: clean"
