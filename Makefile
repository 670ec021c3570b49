# The two commands a newcomer runs: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make fuzz: which fuzzer (fuzz/targets/NAME.cmake), for how long, in JOBS parallel processes.
FUZZER ?= hostile_device
SECONDS ?= 600

.PHONY: run test deps build build-asan build-tsan build-fuzz test-plain test-asan test-tsan fuzz coverage clean

run: build
	./build/vesk scan

test: test-plain test-asan test-tsan

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	ninja -C build -j$(JOBS)

build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=address -DVESK_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	ninja -C build-asan -j$(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=thread -DVESK_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	ninja -C build-tsan -j$(JOBS)

build-fuzz:
	@scripts/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	ninja -C build-fuzz -j$(JOBS) fuzz_$(FUZZER)

# The fuzzer works on a copy of its corpus in build-fuzz/corpus/FUZZER (inputs found by earlier
# runs stay there), in JOBS processes pinned to a processor each; crashes and each job's log
# (fuzz-N.log) go to build-fuzz/findings/FUZZER. The source tree's corpus changes only when someone
# merges into it (README, "Fuzzing").
fuzz: build-fuzz
	scripts/fuzz.sh $(FUZZER) $(SECONDS) $(JOBS)

# The driver's lines, regions and branches the tests reach (clang's source-based coverage).
# COVERAGE_TESTS: a ctest regular expression, e.g. '^fuzz_corpus_' for what the corpora reach.
coverage:
	JOBS=$(JOBS) scripts/coverage.sh '$(or $(COVERAGE_TESTS),.)'

test-plain: build
	cd build && ctest -j$(JOBS) --output-on-failure

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j$(JOBS) --output-on-failure

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest -j$(JOBS) --output-on-failure

clean:
	rm -rf build build-asan build-tsan build-fuzz build-cov
