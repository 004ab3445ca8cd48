# The everyday commands.  CMake does the building; these install what is
# missing first, so that they work on a fresh machine.
#
#   make demo     build the programs and run each one
#   make check    build and run the test suite
#   make bench    time the programs and the guards, and draw the results
#   make pictures draw docs/guards.svg, docs/lost-updates.svg,
#                 docs/timeline.svg and docs/stepthrough.svg again from the
#                 runs kept in docs/data
#   make timeline run baretally many times and show when its workers ran
#                 (make timeline RUNS=500 for another count than 200)
#   make stepthrough  one run of baretally with every access to its counter
#                 recorded by the processor, and one lost update step by step
#   make package  a .tar.gz and a .deb of the programs and their pages
#
# PRESET picks the CMake preset (see CMakePresets.json): make check PRESET=asan,
# or make check PRESET=arm64 for the arm64 build, tested under qemu-user.
# DISPATCHTALLY is AUTO (dispatchtally is built where libdispatch is found,
# and left out, with the reason, where it is not), ON (libdispatch must be
# found) or OFF.

PRESET        ?= default
DISPATCHTALLY ?= AUTO

# tools/settings checks every setting once, before any work, and names the
# first it can't use in one line.  Each goes to it as it was given: quoted
# for the shell, never expanded by make ($(value ...) reads it as given).
quoted = '$(subst ','\'',$1)'
given := $(foreach name,PRESET DISPATCHTALLY RUNS LOST_RUNS REPETITIONS SOURCE_DATE_EPOCH,$(if \
    $(filter undefined,$(origin $(name))),,$(call quoted,$(name)=$(value $(name)))))
settings := $(shell tools/settings $(call quoted,$(or $(MAKECMDGOALS),all)) $(given))
ifneq ($(firstword $(settings)),ok)
$(error $(or $(settings),tools/settings could not be run))
endif
# The preset, the build directory it names, DISPATCHTALLY as AUTO, ON or
# OFF, and the groups of packages that the goals need.
override PRESET := $(word 2,$(settings))
BUILD := $(word 3,$(settings))
override DISPATCHTALLY := $(word 4,$(settings))
packages := $(wordlist 5,$(words $(settings)),$(settings))

# Sub-makes (CMake's own) don't announce the folders they work in.
MAKEFLAGS += --no-print-directory

.PHONY: all configure build demo check bench pictures timeline stepthrough package clean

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
	@tools/setup $(packages)
	@if [ ! -f $(BUILD)/Makefile ] || \
	    ! grep -qx 'SYNCDEMOS_DISPATCHTALLY:STRING=$(DISPATCHTALLY)' $(BUILD)/CMakeCache.txt || \
	    grep -q 'libdispatch was not found' $(BUILD)/left-out.txt 2>/dev/null; then \
	    case "$${TMPDIR-}" in *\'*|*\"*) export TMPDIR=/tmp ;; esac; \
	    mkdir -p $(BUILD) || exit; \
	    if ! cmake --preset $(PRESET) -DSYNCDEMOS_DISPATCHTALLY:STRING=$(DISPATCHTALLY) \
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

# The shell execs the test run, so that the SIGTERM that make passes on
# when it is stopped reaches it, and the run ends whole.
check: configure
	@tools/build-targets $(BUILD) all
	@exec tools/run-tests --launcher $(BUILD)/tests/isolate --preset $(PRESET) \
	    --parallel $$(nproc 2>/dev/null || echo 2)

bench: build
	@tools/bench $(BUILD) $(BUILD)/bench

pictures:
	@tools/setup $(packages)
	@tools/bench --pictures docs
	@tools/pictures

timeline: build
	@tools/timeline $(BUILD) $(BUILD)/timeline

stepthrough: build
	@tools/stepthrough $(BUILD) $(BUILD)/stepthrough

package: build
	@cd $(BUILD) && cpack

clean:
	rm -rf build
