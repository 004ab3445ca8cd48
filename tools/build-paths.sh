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

# work_dir: makes a directory of this user's own for a script's work, under
# TMPDIR (or /tmp), and prints its path.  mktemp makes it with mode 700, so
# that no other user can open or change anything in it.  The directories
# above it are checked first: one that another user owns, or can write
# without the sticky bit, would let that user rename the new directory and
# put a link in its place.  Fails, with one line that names the directory,
# on such a TMPDIR.
#
# In a user namespace (as tests/isolate makes one for an ordinary user),
# the kernel shows every owner that the namespace does not map, root among
# them, as the overflow user; such an owner is taken for root there, and a
# directory that others can write is refused all the same.
work_dir() {
    local base dir owner mode uid unmapped="" inside outside count
    uid=$(id -u)
    read -r inside outside count </proc/self/uid_map || true
    if [[ $inside != 0 || $outside != 0 || $count != 4294967295 ]]; then
        unmapped=$(cat /proc/sys/kernel/overflowuid 2>/dev/null) || unmapped=65534
    fi
    base=$(realpath -e -- "${TMPDIR:-/tmp}") || {
        echo "${0##*/}: TMPDIR '${TMPDIR:-/tmp}' is not a directory" >&2
        return 1
    }
    dir=$base
    while :; do
        read -r owner mode < <(stat -c '%u %a' -- "$dir") || return
        if [[ $owner != 0 && $owner != "$uid" && $owner != "$unmapped" ]] ||
            { ((8#$mode & 8#022)) && ! ((8#$mode & 8#1000)); }; then
            echo "${0##*/}: TMPDIR $base is under $dir, which another user can change; set TMPDIR to a directory of your own" >&2
            return 1
        fi
        [[ $dir != / ]] || break
        dir=$(dirname -- "$dir")
    done
    mktemp -d -- "$base/syncdemos.XXXXXX"
}

# beside FINAL: makes a new directory next to FINAL, on its filesystem, for
# a run's results to be written into, and prints its path; publish then puts
# it in FINAL's place whole.  The marker file names it as this project's.
output_marker=.syncdemos-results
beside() {
    local new
    mkdir -p -- "$(dirname -- "$1")" || return
    new=$(mktemp -d -- "$1.new.XXXXXX") || return
    chmod "$(printf '%o' $((0777 & ~8#$(umask))))" -- "$new" && touch -- "$new/$output_marker" || {
        rm -rf --one-file-system -- "$new"
        return 1
    }
    printf '%s\n' "$new"
}

# publish NEW FINAL: renames the directory NEW (from beside) to FINAL, so
# that FINAL holds one whole run's results at every moment but the one
# between two renames.  An earlier FINAL is removed after, when it is one
# that beside made; any other is kept as FINAL.old.XXXXXX, and said so.
publish() {
    local new=$1 final=$2 old=''
    if [[ -e $final || -L $final ]]; then
        old=$(mktemp -u -- "$final.old.XXXXXX") && mv -T -- "$final" "$old" || return
    fi
    if ! mv -T -- "$new" "$final"; then
        [[ -z $old ]] || mv -T -- "$old" "$final"
        return 1
    fi
    [[ -n $old ]] || return 0
    if [[ -d $old && ! -L $old && -f $old/$output_marker ]]; then
        rm -rf --one-file-system -- "$old"
    else
        echo "${0##*/}: the earlier $final, not made by this script, is kept as $old"
    fi
}

# end_on_signals: a SIGINT, SIGTERM or SIGHUP ends the script through its
# EXIT trap, with the status a shell gives for that signal (bash runs no
# EXIT trap when a signal that it does not catch ends it).
end_on_signals() {
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
}
