#!/usr/bin/env bash
# Checks that the tracked C++ sources are laid out as .clang-format says; names the files that
# are not and the command that lays them out. Exits non-zero when any file is off.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "clang-format is missing: run tools/install-deps.sh." >&2
  exit 2
fi

files=()
while IFS= read -r f; do
  [ -f "$f" ] && files+=("$f") # not a file deleted but not yet committed
done < <(git ls-files -- '*.cpp' '*.h')
# One run over every file; each file that is off is named in its diagnostics.
status=0
report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1) || status=$?
[ "$status" -eq 0 ] && exit 0
mapfile -t off < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
  <<<"$report" | uniq)
if [ ${#off[@]} -eq 0 ]; then
  echo "$report" >&2
  exit "$status"
fi

echo "Not laid out as .clang-format says (${#off[@]} of ${#files[@]} files):" >&2
printf '  %s\n' "${off[@]}" >&2
echo "To lay them out: clang-format -i ${off[*]}" >&2
exit 1
