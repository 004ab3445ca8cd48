# The everyday commands.  CMake does the building; these install what is
# missing first, so that they work on a fresh machine.
#
#   make demo     build the programs and run each one
#   make check    build and run the test suite
#   make bench    time the programs and the guards, and draw the results
#   make timeline run baretally many times and show when its workers ran
#                 (make timeline RUNS=500 for another count than 200)
#   make package  a .tar.gz and a .deb of the programs and their pages
#
# PRESET picks the CMake preset (see CMakePresets.json): make check PRESET=asan
# DISPATCHTALLY=OFF builds the other four programs where libdispatch can't
# be had: make demo DISPATCHTALLY=OFF

PRESET        ?= default
DISPATCHTALLY ?= ON
BUILD         := $(PRESET:%=build/%)

# Sub-makes (CMake's own) don't announce the folders they work in.
MAKEFLAGS += --no-print-directory

.PHONY: all configure build demo check bench timeline package clean

all: build

# Configures when there is no build system yet (a configure that failed or
# was stopped leaves none) or when DISPATCHTALLY changed; CMake itself sees
# to everything else.
configure:
	@tools/setup configure $(if $(filter valgrind,$(PRESET)),valgrind)
	@if [ ! -f $(BUILD)/Makefile ] || \
	    ! grep -qx 'SYNCDEMOS_DISPATCHTALLY:BOOL=$(DISPATCHTALLY)' $(BUILD)/CMakeCache.txt; then \
	    cmake --preset $(PRESET) -DSYNCDEMOS_DISPATCHTALLY:BOOL=$(DISPATCHTALLY); \
	fi

build: configure
	@tools/build $(BUILD) all

demo: configure
	@tools/build $(BUILD) demo_programs
	@tools/demo $(BUILD)

check: configure
	@tools/setup check
	@tools/build $(BUILD) all
	@ctest --preset $(PRESET) --parallel $$(nproc 2>/dev/null || echo 2)

bench: build
	@tools/setup bench
	@tools/bench $(BUILD) $(BUILD)/bench

timeline: build
	@tools/setup bench
	@tools/timeline $(BUILD) $(BUILD)/bench

package: build
	@tools/setup package
	@cd $(BUILD) && cpack

clean:
	rm -rf build
