# The two commands a newcomer runs: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test deps build build-asan build-tsan test-plain test-asan test-tsan clean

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

test-plain: build
	cd build && ctest -j$(JOBS) --output-on-failure

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j$(JOBS) --output-on-failure

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest -j$(JOBS) --output-on-failure

clean:
	rm -rf build build-asan build-tsan
