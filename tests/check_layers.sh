#!/bin/sh
# Catches an include that crosses the layering: common/ and format/ depend on
# nothing of the project (format/ on common/ at most), diff/ and patch/ never
# on each other, the engines and the public header on no file, Java or
# compression API, only jni/ on the JNI header, the library's own folders
# never on threads or the parallel engine, and inside parallel/ the diff and
# the bzip2 codec never on each other, only the hooks on bridge/.
#   check_layers.sh [SOURCE_DIR]   (the checkout this script is in by default)
set -u
cd "${1:-$(dirname "$0")/..}" || exit 2
status=0
# forbid FOLDER PATTERN WHY: no file of FOLDER includes a header matching PATTERN.
forbid() {
  hits=$(grep -rnE "^#include [<\"]($2)" "$1" 2>/dev/null)
  if [ -n "$hits" ]; then
    printf '%s\n%s\n' "$3" "$hits"
    status=1
  fi
}
projects='common|format|diff|patch|bridge|jni|cli|reference|parallel|include/|packdiff\.h'
forbid common "($projects)" "common/ must include nothing of the project:"
forbid format '(diff|patch|bridge|jni|cli|reference|parallel)/' "format/ must depend on nothing:"
forbid diff 'patch/' "diff/ must not include patch/:"
forbid patch 'diff/' "patch/ must not include diff/:"
for layer in include common format diff patch; do
  forbid "$layer" '(bridge|jni|cli|reference|parallel)/|bzlib\.h|jni\.h' \
    "$layer/ must not reach the bridge, the tools, bzip2 or the JNI:"
done
for layer in bridge cli reference parallel; do
  forbid "$layer" 'jni\.h|jni/' "$layer/ must not include the JNI header:"
done
# The shared library never holds the parallel engine: threads stay out of it.
threads='thread|pthread|mutex|shared_mutex|atomic>|condition_variable|barrier>|latch>|semaphore>|future>|stop_token>'
for layer in include common format diff patch bridge jni; do
  forbid "$layer" "parallel/|$threads" "$layer/ must not reach threads or parallel/:"
done
# The parallel engine: a thread toolbox under two engines that do not know
# each other, and hooks, the only part that plugs into bridge/.
forbid parallel 'cli/|reference/' "parallel/ must not include the tools or the references:"
forbid parallel/threads '(format|diff|patch|bridge)/|parallel/(diff|bz2|hooks)/' \
  "parallel/threads/ must include nothing of the engines:"
forbid parallel/diff 'parallel/(bz2|hooks)/' "parallel/diff/ must not include the bzip2 codec or the hooks:"
forbid parallel/bz2 'parallel/(diff|hooks)/' "parallel/bz2/ must not include the parallel diff or the hooks:"
for part in threads diff bz2; do
  forbid "parallel/$part" 'bridge/' "parallel/$part/ must not include bridge/ (only parallel/hooks/ does):"
done
exit $status
