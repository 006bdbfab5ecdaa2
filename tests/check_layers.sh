#!/bin/sh
# Catches an include that crosses the layering: format/ depends on nothing,
# diff/ and patch/ never on each other, the engines and the public header on
# no file, Java or compression API, only jni/ on the JNI header, and the
# library's own folders never on threads or the parallel engine.
#   check_layers.sh SOURCE_DIR
set -u
cd "$1" || exit 2
status=0
# forbid FOLDER PATTERN WHY: no file of FOLDER includes a header matching PATTERN.
forbid() {
  hits=$(grep -rnE "^#include [<\"]($2)" "$1" 2>/dev/null)
  if [ -n "$hits" ]; then
    printf '%s\n%s\n' "$3" "$hits"
    status=1
  fi
}
forbid format '(diff|patch|bridge|jni|cli|reference|parallel)/' "format/ must depend on nothing:"
forbid diff 'patch/' "diff/ must not include patch/:"
forbid patch 'diff/' "patch/ must not include diff/:"
for layer in include format diff patch; do
  forbid "$layer" '(bridge|jni|cli|reference|parallel)/|bzlib\.h|jni\.h' \
    "$layer/ must not reach the bridge, the tools, bzip2 or the JNI:"
done
for layer in bridge cli reference parallel; do
  forbid "$layer" 'jni\.h|jni/' "$layer/ must not include the JNI header:"
done
# The shared library never holds the parallel engine: threads stay out of it.
for layer in bridge jni; do
  forbid "$layer" 'parallel/|thread|mutex|atomic>' "$layer/ must not reach threads or parallel/:"
done
exit $status
