# The everyday commands.  CMake does the building; these install what is
# missing first, so that they work on a fresh machine.
#
#   make demo     build and run every program
#   make check    build and run the test suite
#   make bench    time the programs and draw baretally's lost updates
#   make package  a .tar.gz and a .deb of the programs and their pages
#
# PRESET picks the CMake preset (see CMakePresets.json): make check PRESET=asan

PRESET ?= default
BUILD  := build/$(PRESET)
JOBS   := $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build demo check bench package clean

all: build

build:
	@tools/setup check
	@test -f $(BUILD)/CMakeCache.txt || cmake --preset $(PRESET)
	@cmake --build $(BUILD) --parallel $(JOBS)

demo: build
	@tools/demo $(BUILD)

check: build
	@ctest --preset $(PRESET) --parallel $(JOBS)

bench: build
	@tools/setup bench
	@tools/bench $(BUILD) $(BUILD)/bench

package: build
	@tools/setup package
	@cd $(BUILD) && cpack

clean:
	rm -rf build
