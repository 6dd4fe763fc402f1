# make demo   - set up, build, and run the host stand-in against the emulator plug-in
# make test   - set up, build all three configurations and run every test in each
# make bench  - build and run the benchmarks (native release)
PRESETS := i386 native tsan
JOBS ?= $(shell nproc)

.PHONY: all demo test bench bootstrap build-% test-% clean

all: test

bootstrap:
	@scripts/bootstrap.sh

build/%/build.ninja: CMakePresets.json | bootstrap
	cmake --preset $* >/dev/null

build-%: bootstrap
	@[ -f build/$*/build.ninja ] || cmake --preset $*
	cmake --build build/$* -j $(JOBS)

test-%: build-%
	cd build/$* && ctest --output-on-failure -j $(JOBS) --timeout 900

test: bootstrap
	$(MAKE) build-i386 build-native build-tsan build-fuzz
	$(MAKE) test-i386 test-native test-tsan
	scripts/fuzz.sh build/fuzz

demo: build-native
	scripts/demo.sh build/native

bench: build-release
	scripts/bench.sh build/release

clean:
	rm -rf build
