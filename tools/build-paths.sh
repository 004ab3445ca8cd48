# Sourced by the scripts behind make and bench/, with $build set to a build
# directory.

# path_of NAME: where that build put the program or helper NAME, from the
# lists that CMake writes there; fails when it has no such entry.
path_of() {
    awk -F'\t' -v name="$1" '$1 == name { print $2; found = 1 } END { exit !found }' \
        "$build/programs.tsv" "$build/helpers.tsv" 2>/dev/null
}

# use_watch_library: links the watch library into a directory made for it
# under /tmp, whatever TMPDIR holds, since LD_PRELOAD splits its list at
# spaces and colons and a path of the build's or TMPDIR's may have either;
# sets watch_library to the link and preload_dir to the directory, which
# the caller removes.  Also lets the library load ahead of a sanitizer's
# runtime, which would otherwise refuse to start.
use_watch_library() {
    preload_dir=$(mktemp -d /tmp/syncdemos-preload.XXXXXX) || return
    ln -s "$(path_of watch)" "$preload_dir/libwatch.so" || return
    watch_library=$preload_dir/libwatch.so
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
}

# increments_of NAME: the increments that the counter program NAME makes,
# which its total is when nothing is lost.
increments_of() {
    awk -F'\t' -v name="$1" '$1 == name && $3 ~ /^[0-9]+$/ { print $3; found = 1 } END { exit !found }' \
        "$build/programs.tsv"
}
