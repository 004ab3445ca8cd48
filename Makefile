# The everyday commands.  CMake does the building; these install what is
# missing first, so that they work on a fresh machine.
#
#   make demo     build the programs and run each one
#   make check    build and run the test suite
#   make bench    time the programs and the guards, and draw the results
#   make timeline run baretally many times and show when its workers ran
#                 (make timeline RUNS=500 for another count than 200)
#   make stepthrough  one run of baretally with every access to its counter
#                 recorded by the processor, and one lost update step by step
#   make package  a .tar.gz and a .deb of the programs and their pages
#
# PRESET picks the CMake preset (see CMakePresets.json): make check PRESET=asan
# DISPATCHTALLY is AUTO (dispatchtally is built where libdispatch is found,
# and left out, with the reason, where it is not), ON (libdispatch must be
# found) or OFF.

PRESET        ?= default
DISPATCHTALLY ?= AUTO
BUILD         := $(PRESET:%=build/%)

# The settings, checked before any work: DISPATCHTALLY in any spelling that
# CMake takes as a boolean, or AUTO; PRESET one of the presets.
dispatchtally := $(shell case '$(DISPATCHTALLY)' in \
    ([Aa][Uu][Tt][Oo]) echo AUTO ;; \
    ([Oo][Nn]|[Yy][Ee][Ss]|[Tt][Rr][Uu][Ee]|[Yy]|1) echo ON ;; \
    ([Oo][Ff][Ff]|[Nn][Oo]|[Ff][Aa][Ll][Ss][Ee]|[Nn]|0) echo OFF ;; esac)
ifeq ($(dispatchtally),)
$(error DISPATCHTALLY must be AUTO, ON or OFF (or YES/NO, TRUE/FALSE, Y/N, 1/0), not '$(DISPATCHTALLY)')
endif
presets := $(shell sed -n 's/^ *"name": *"\([a-z]*\)".*/\1/p' CMakePresets.json | sort -u)
ifeq ($(filter $(PRESET),$(presets)),)
$(error PRESET must be one of $(presets), not '$(PRESET)')
endif

# Sub-makes (CMake's own) don't announce the folders they work in.
MAKEFLAGS += --no-print-directory

.PHONY: all configure build demo check bench timeline stepthrough package clean

all: build

# CMake can't read the compiler's library directories from its output
# when TMPDIR's path holds a quote, so configuring uses /tmp then.
#
# Configures when there is no build system yet (a configure that failed or
# was stopped leaves none), when DISPATCHTALLY changed, or when the last
# configure left dispatchtally out for want of libdispatch, which may have
# come since; CMake itself sees to everything else.  CMake's output goes to
# the build's build.log, named in one line (by the demo's build, for make
# demo); a configure that fails shows CMake's errors and the log's path.
configure:
	@tools/setup configure $(if $(filter valgrind,$(PRESET)),valgrind)
	@if [ ! -f $(BUILD)/Makefile ] || \
	    ! grep -qx 'SYNCDEMOS_DISPATCHTALLY:STRING=$(dispatchtally)' $(BUILD)/CMakeCache.txt || \
	    grep -q 'libdispatch was not found' $(BUILD)/left-out.txt 2>/dev/null; then \
	    case "$${TMPDIR-}" in *\'*|*\"*) export TMPDIR=/tmp ;; esac; \
	    mkdir -p $(BUILD) || exit; \
	    if ! cmake --preset $(PRESET) -DSYNCDEMOS_DISPATCHTALLY:STRING=$(dispatchtally) \
	        >$(BUILD)/build.log 2>&1; then \
	        grep -E -A6 'CMake Error|error' $(BUILD)/build.log | head -n 40 >&2; \
	        echo "configure: CMake failed; its whole output is in $(BUILD)/build.log" >&2; \
	        exit 1; \
	    fi; \
	    $(if $(filter demo,$(MAKECMDGOALS)),,echo "configure: configured $(BUILD); CMake's output is in $(BUILD)/build.log";) \
	fi

build: configure
	@tools/build-targets $(BUILD) all

demo: configure
	@tools/build-targets --log $(BUILD) demo_programs
	@tools/demo $(BUILD)

check: configure
	@tools/setup check
	@tools/build-targets $(BUILD) all
	@tools/run-tests --preset $(PRESET) --parallel $$(nproc 2>/dev/null || echo 2)

bench: build
	@tools/setup bench
	@tools/bench $(BUILD) $(BUILD)/bench

timeline: build
	@tools/setup bench
	@tools/timeline $(BUILD) $(BUILD)/bench

stepthrough: build
	@tools/setup bench
	@tools/stepthrough $(BUILD) $(BUILD)/stepthrough

package: build
	@tools/setup package
	@cd $(BUILD) && cpack

clean:
	rm -rf build
