# bruzo: build, demo, tests.  CMake does the work; this file names the steps.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all demo test test-deps test-normal test-asan fuzz fuzz-run bench install clean

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

demo: all
	./scripts/demo.sh $(BUILD)/bruzo

test: test-deps test-normal test-asan fuzz-run

test-deps:
	./scripts/install-test-deps.sh

test-normal:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBRUZO_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRUZO_TESTS=ON -DBRUZO_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

fuzz:
	@if command -v clang++ >/dev/null 2>&1; then \
	  cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DBRUZO_FUZZ=ON && \
	  cmake --build $(FUZZ_BUILD) -j $(JOBS); \
	else echo "clang++ not found: fuzz targets not built"; fi

fuzz-run: fuzz
	@if command -v clang++ >/dev/null 2>&1; then ./scripts/run-fuzzers.sh $(FUZZ_BUILD) $(BUILD) $(FUZZ_SECONDS); fi

bench:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBRUZO_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	./bench/compare.sh $(BUILD)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
