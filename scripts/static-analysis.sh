#!/usr/bin/env bash
# static-analysis.sh BUILD_DIR: clang-tidy (checks in .clang-tidy) and
# cppcheck over the project's sources; any finding fails.  Silent when
# there is none.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cd "$root"
sources=$(git ls-files 'common/*.cpp' 'fanout/*.cpp' 'exchange/*.cpp' 'bench/*.cpp' 'tests/*.cpp')

# Even with --quiet, clang-tidy counts on standard error the warnings it
# found in code it was not asked to check ("1292 warnings generated."), for
# every file: only that line is dropped, the findings and errors stay.
{ printf '%s\n' $sources | xargs -P"$(nproc)" -n1 clang-tidy -p "$build" --quiet 2>&1 >&3 3>&- |
      sed '/^[0-9]\+ warnings\? generated\.$/d' >&2 3>&-; } 3>&1

cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ \
    --enable=warning,performance,portability --inline-suppr \
    --suppress=missingIncludeSystem \
    -I common -I fanout -I exchange -I tests $(git ls-files 'common/*.cpp' 'fanout/*.cpp' 'exchange/*.cpp' 'bench/*.cpp' \
        'tests/support.cpp' 'tests/scripted_aio.cpp' 'tests/no_uring_launcher.cpp')
