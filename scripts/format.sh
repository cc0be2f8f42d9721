#!/usr/bin/env bash
# Formats our own source files: C++ with clang-format 14 (.clang-format), JavaScript with
# the pinned prettier from node_modules (.prettierrc, .prettierignore).
#
#   bash scripts/format.sh           rewrites every file that is not formatted
#   bash scripts/format.sh --check   changes nothing; lists the files that would change and
#                                    fails when there are any (make test runs this)
#
# Both tools come with `bash scripts/deps.sh test`. Other versions of the tools format
# differently, so the script refuses them instead of reporting differences of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

# The files: tracked ones and new ones not yet added, without what .gitignore leaves out
# (build folders, node_modules, the copied xterm files). Outside a git checkout, a walk
# that skips the same folders.
list() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -z -- "$@"
  else
    local names=()
    for pattern in "$@"; do names+=(-o -path "./$pattern"); done
    find . \( -path './build*' -o -path ./node_modules -o -path ./ui/vendor -o -path './.git' \) -prune \
      -o -type f \( "${names[@]:1}" \) -printf '%P\0'
  fi
}
# Only files that exist (a deleted file stays in the index until the deletion is staged).
existing() { while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done; }

cxx_patterns=('src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.h' 'bench/*.cpp'
  'fuzz/*.h' 'fuzz/*.cpp' 'cmake/*.h' 'cmake/*.cpp')
js_patterns=('*.js' '*.mjs' '*.cjs')

clang_format=
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null && "$candidate" --version | grep -q 'version 14\.'; then
    clang_format=$candidate
    break
  fi
done
if [ -z "$clang_format" ]; then
  echo "format: clang-format 14 is missing; install it with: bash scripts/deps.sh test" >&2
  exit 2
fi
prettier=node_modules/.bin/prettier
if [ ! -x "$prettier" ]; then
  echo "format: the pinned prettier is missing; install it with: bash scripts/deps.sh test" >&2
  exit 2
fi

jobs=$(nproc 2>/dev/null || echo 4)
cxx_list=$(mktemp)
js_list=$(mktemp)
trap 'rm -f "$cxx_list" "$js_list"' EXIT
list "${cxx_patterns[@]}" | existing >"$cxx_list"
list "${js_patterns[@]}" | existing >"$js_list"

if ((check == 0)); then
  xargs -0 -r -P "$jobs" -n 16 "$clang_format" -i --style=file <"$cxx_list"
  # .prettierignore leaves some of the listed files out; prettier skips those silently.
  xargs -0 -r "$prettier" --write --log-level warn <"$js_list" >/dev/null
  exit 0
fi

unformatted=$(mktemp)
trap 'rm -f "$cxx_list" "$js_list" "$unformatted"' EXIT
# One file per clang-format run, so that each file's verdict is its own exit status; the
# first difference is enough (-ferror-limit=1), the details are what the formatter writes.
xargs -0 -r -P "$jobs" -n 1 sh -c \
  '"$0" --dry-run --Werror -ferror-limit=1 --style=file "$1" >/dev/null 2>&1 || printf "%s\n" "$1"' \
  "$clang_format" <"$cxx_list" >>"$unformatted"
# --list-different prints the files that differ and fails when there are any; a failure
# that lists nothing is prettier's own (a file it cannot parse), shown as it reports it.
prettier_status=0
xargs -0 -r "$prettier" --list-different <"$js_list" >>"$unformatted" || prettier_status=$?

if [ -s "$unformatted" ]; then
  echo "format: these files are not formatted:"
  sort "$unformatted" | sed 's/^/  /'
  echo "format: run 'bash scripts/format.sh' (or 'make format') and commit the result"
  exit 1
fi
if ((prettier_status != 0)); then
  echo "format: prettier failed (status $prettier_status)" >&2
  exit 1
fi
echo "format: all files formatted"
