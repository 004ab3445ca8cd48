# Sourced by the scripts behind make and bench/, with $build set to a build
# directory.

# path_of NAME: where that build put the program or helper NAME, from the
# lists that CMake writes there; fails when it has no such entry.
path_of() {
    awk -F'\t' -v name="$1" '$1 == name { print $2; found = 1 } END { exit !found }' \
        "$build/programs.tsv" "$build/helpers.tsv" 2>/dev/null
}

# use_watch_library: sets watch_library to a path of the watch library that
# LD_PRELOAD can hold (tools/preload-links) and preload_dir to the directory
# it is in, which the caller removes; and lets the library load ahead of a
# sanitizer's runtime, which would otherwise refuse to start.
use_watch_library() {
    local watch
    watch=$(path_of watch) || return
    preload_dir=$("$(dirname "${BASH_SOURCE[0]}")/preload-links" "$watch") || return
    watch_library=$preload_dir/$(basename "$watch")
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
}

# increments_of NAME: the increments that the counter program NAME makes,
# which its total is when nothing is lost.
increments_of() {
    awk -F'\t' -v name="$1" '$1 == name && $3 ~ /^[0-9]+$/ { print $3; found = 1 } END { exit !found }' \
        "$build/programs.tsv"
}

# report COMMAND ARGUMENT...: the reports (tools/report) run by $python.  The
# package's directory is handed over as an argument, not through
# PYTHONPATH, which splits at a colon in the directory's path.
report() {
    "$python" -P -c 'import runpy, sys; sys.path.insert(0, sys.argv.pop(1)); runpy.run_module("report", run_name="__main__", alter_sys=True)' \
        "$(realpath "$(dirname "${BASH_SOURCE[0]}")")" "$@"
}
