# Sourced by the scripts behind make, with $build set to a build folder.

# path_of NAME: where that build put the program or helper NAME, from the
# lists that CMake writes there; fails when it has no such entry.
path_of() {
    awk -F'\t' -v name="$1" '$1 == name { print $2; found = 1 } END { exit !found }' \
        "$build/programs.tsv" "$build/helpers.tsv" 2>/dev/null
}

# use_watch_library DIR: copies the watch library into DIR, since
# LD_PRELOAD splits its list at spaces, and sets watch_library to the copy;
# and lets it load ahead of a sanitizer's runtime, which would otherwise
# refuse to start.
use_watch_library() {
    cp "$(path_of watch)" "$1/libwatch.so" || return
    watch_library=$1/libwatch.so
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
}
