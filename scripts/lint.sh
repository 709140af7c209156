#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the code's habits: every C++ file in the repository matches
# .clang-format, and the library, the host and the tools pass the checks of
# .clang-tidy. Installs clang-format and clang-tidy when run as root.
#
#   scripts/lint.sh            check
#   scripts/lint.sh --fix      reformat the files that do not match
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh

build_dir=${OS350_BUILD_DIR:-build}
# shellcheck disable=SC2046
os350_require $(os350_build_packages 6) clang-format clang-tidy

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
status=0
unformatted=()
for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "not formatted as .clang-format says (scripts/lint.sh --fix):" >&2
    printf '    %s\n' "${unformatted[@]}" >&2
    status=1
fi

# An existing build folder keeps its settings (CI reuses the tests' build);
# the generated sources (moc, version header) must exist before clang-tidy
# reads the files that include them.
cmake -S . -B "$build_dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build_dir" -j "$(os350_jobs)" >/dev/null
mapfile -t sources < <(git ls-files 'cache/*.cpp' 'driver/*.cpp' 'encoding/*.cpp' 'host/*.cpp' \
    'host/**/*.cpp' 'lists/*.cpp' 'tools/*.cpp' | sort -u)
if ! printf '%s\n' "${sources[@]}" |
    xargs -P "$(os350_jobs)" -n 4 clang-tidy -p "$build_dir" --quiet 2>/dev/null; then
    echo "clang-tidy found problems (above)" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "lint: formatting and clang-tidy checks pass"
exit "$status"
