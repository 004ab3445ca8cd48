# The everyday commands.  CMake does the building; these install what is
# missing first, so that they work on a fresh machine.
#
#   make demo     build the programs and run each one
#   make check    build and run the test suite
#   make bench    time the programs and the guards, and draw the results
#   make pictures draw docs/guards.svg, docs/lost-updates.svg and
#                 docs/timeline.svg again from the runs kept in docs/data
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

# The settings are checked here, before any work, with make's own functions
# alone: no value goes to a shell, and none is expanded as make's own text
# ($(value ...) reads each as it was given).  A bad value stops make with
# one line that names the setting and what it takes; a good one is used as
# the one word that passed.

empty :=
space := $(empty) $(empty)
comma := ,
# $(call one_word,VALUE): VALUE when it is one word, with no blank before or
# after it.
one_word = $(if $(and $(filter 1,$(words $1)),$(if $(subst |$(strip $1)|,,|$1|),,yes)),$1)
# $(call one_of,VALUE,WORDS): VALUE when it is one of WORDS, else nothing.
one_of = $(filter $2,$(call one_word,$1))
# $(call digits_only,VALUE): VALUE when it is digits alone.
digits_only = $(if $(call one_word,$1),$(if \
    $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst 5,,$(subst 6,,$(subst \
    7,,$(subst 8,,$(subst 9,,$1)))))))))),,$1))
# $(call whole_number,VALUE,N): VALUE when it is a whole number from 1
# written plainly (digits alone, the first not 0), of fewer than N digits.
whole_number = $(if $(word $2,$(subst 0,0 ,$(subst \
    1,1 ,$(subst 2,2 ,$(subst 3,3 ,$(subst 4,4 ,$(subst 5,5 ,$(subst 6,6 ,$(subst 7,7 ,$(subst \
    8,8 ,$(subst 9,9 ,$(call digits_only,$1)))))))))))),,$(filter-out 0%,$(call digits_only,$1)))
# DISPATCHTALLY's words are taken in either case: these are their letters.
lowercase = $(subst A,a,$(subst U,u,$(subst T,t,$(subst O,o,$(subst N,n,$(subst Y,y,$(subst \
    E,e,$(subst S,s,$(subst R,r,$(subst F,f,$(subst L,l,$1)))))))))))

# PRESET: one of the configure presets (root is a test preset only).
presets := $(shell sed -n '/"configurePresets"/,/^    \]/s/^ *"name": *"\([a-z0-9]*\)".*/\1/p' CMakePresets.json)
preset := $(call one_of,$(value PRESET),$(presets))
ifeq ($(preset),)
$(error PRESET must be one of $(subst $(space),$(comma) ,$(presets)), not '$(value PRESET)')
endif
override PRESET := $(preset)
BUILD := build/$(PRESET)

# DISPATCHTALLY: AUTO, or any spelling that CMake takes as a boolean.
dispatchtally_word := $(call lowercase,$(value DISPATCHTALLY))
dispatchtally := $(if $(call one_of,$(dispatchtally_word),auto),AUTO,$(if $(call \
    one_of,$(dispatchtally_word),on yes true y 1),ON,$(if $(call \
    one_of,$(dispatchtally_word),off no false n 0),OFF)))
ifeq ($(dispatchtally),)
$(error DISPATCHTALLY must be AUTO, ON or OFF (or YES/NO, TRUE/FALSE, Y/N, 1/0), not '$(value DISPATCHTALLY)')
endif
override DISPATCHTALLY := $(dispatchtally)

# The counts of make bench and make timeline, where they are set: each a
# whole number from 1 to 999999999, REPETITIONS 2 or more (for a median and
# a range).
goals := $(or $(MAKECMDGOALS),all)
counts := $(if $(filter bench,$(goals)),LOST_RUNS REPETITIONS RUNS,$(if $(filter timeline,$(goals)),RUNS))
$(foreach count,$(counts),$(if $(filter undefined,$(origin $(count))),,$(if $(call \
    whole_number,$(value $(count)),10),,$(error $(count) must be a whole number from 1 to 999999999, not '$(value $(count))'))))
ifneq ($(filter REPETITIONS,$(counts)),)
ifeq ($(value REPETITIONS),1)
$(error REPETITIONS must be 2 or more, for a median and a range, not '1')
endif
endif

# PRESET=arm64 is a cross build, whose programs run here only under
# qemu-user: its tests run so, but the tools that run the programs on this
# machine itself don't.
ifeq ($(PRESET),arm64)
ifneq ($(filter demo bench timeline stepthrough package,$(goals)),)
$(error PRESET=arm64 builds for arm64 and runs its tests under qemu-user (make check PRESET=arm64); make $(firstword $(filter demo bench timeline stepthrough package,$(goals))) needs a native build)
endif
endif

# SOURCE_DATE_EPOCH, for make package where it is set and not empty: the
# time of everything in the packages, in whole seconds since 1970.
ifneq ($(filter package,$(goals)),)
ifneq ($(value SOURCE_DATE_EPOCH),)
ifeq ($(or $(call one_of,$(value SOURCE_DATE_EPOCH),0),$(call whole_number,$(value SOURCE_DATE_EPOCH),11)),)
$(error SOURCE_DATE_EPOCH must be a time in whole seconds since 1970 (digits alone, as date +%s prints it), not '$(value SOURCE_DATE_EPOCH)')
endif
endif
endif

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
	@tools/setup configure $(if $(filter valgrind,$(PRESET)),valgrind) $(if $(filter arm64,$(PRESET)),arm64) $(if $(filter demo,$(MAKECMDGOALS)),demo)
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
	@tools/run-tests --build $(BUILD) --preset $(PRESET) --parallel $$(nproc 2>/dev/null || echo 2)

bench: build
	@tools/setup bench
	@tools/bench $(BUILD) $(BUILD)/bench

pictures:
	@tools/setup bench
	@tools/bench --pictures docs
	@tools/pictures

timeline: build
	@tools/setup bench
	@tools/timeline $(BUILD) $(BUILD)/timeline

stepthrough: build
	@tools/setup bench
	@tools/stepthrough $(BUILD) $(BUILD)/stepthrough

package: build
	@tools/setup package
	@cd $(BUILD) && cpack

clean:
	rm -rf build
