# make demo   - set up, build, and run the host stand-in against the emulator plug-in
# make test   - set up, build all configurations (side by side), run every test of the i386,
#               native and tsan configurations (one configuration after the other, its tests in
#               parallel), then a short run of each fuzz target; prints the time of each stage
# make fuzz   - run each fuzz target for longer (FUZZ_SECONDS, default 60)
# make bench  - build and run the benchmarks (native release)
PRESETS := i386 native tsan
JOBS ?= $(shell nproc)
# Test processes per configuration: most tests wait on ports and clocks rather than compute (a
# configuration's whole run uses about half a core), so at least 8 run at once, even on 2 cores.
TEST_JOBS ?= $(shell n=$(JOBS); [ $$n -ge 8 ] || n=8; echo $$n)
FUZZ_SMOKE_SECONDS ?= 3

.PHONY: all demo test fuzz bench bootstrap builds tests fuzz-smoke clean

all: test

bootstrap:
	@scripts/bootstrap.sh

build-%:
	@[ -f build/$*/build.ninja ] || cmake --preset $* >/dev/null
	@scripts/stage.sh build-$* cmake --build build/$* -j $(JOBS)

run-tests-%:
	@scripts/stage.sh test-$* ctest --test-dir build/$* --output-on-failure -j $(TEST_JOBS) --timeout 900

test-%: build-%
	@$(MAKE) --no-print-directory run-tests-$*

fuzz-smoke:
	@FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) scripts/stage.sh fuzz scripts/fuzz.sh build/fuzz

# The phases of `make test`. The builds run side by side; the configurations' tests one after the
# other (tests that must not run beside a heavy one hold a CTest resource lock, which only works
# within one ctest run), each ctest running its tests in parallel.
builds: $(addprefix build-,$(PRESETS) fuzz)
tests: $(addprefix run-tests-,$(PRESETS))

test:
	@scripts/stage.sh --start
	@scripts/stage.sh bootstrap scripts/bootstrap.sh
	@status=0; \
	  $(MAKE) --no-print-directory -j 4 --output-sync=target builds && \
	  $(MAKE) --no-print-directory -j 1 tests && \
	  $(MAKE) --no-print-directory fuzz-smoke || status=$$?; \
	  scripts/stage.sh --report; exit $$status

fuzz: bootstrap build-fuzz
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} scripts/fuzz.sh build/fuzz

demo: bootstrap build-native
	scripts/demo.sh build/native

bench: bootstrap build-release
	scripts/bench.sh build/release

clean:
	rm -rf build
