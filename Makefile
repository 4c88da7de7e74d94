# bruzo: build, demo, tests, package.  CMake does the work; this file names
# the steps and their order.  Steps that share a build directory depend on
# each other, so every target is safe under any -j.
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
DEB_BUILD ?= build-deb
DIST ?= dist
FUZZ_SECONDS ?= 60
# Parallel builds: under make -j every build shares make's own job slots
# (hence the + before those commands); otherwise each uses every processor.
PARALLEL = $(if $(filter -j%,$(MAKEFLAGS)),,-j $(JOBS))

.PHONY: all demo test test-deps test-steps test-normal test-asan fuzz fuzz-run \
        deb test-deb test-install bench install uninstall clean

# The program and its manual page; never the tests, even in a build
# directory that has them.
all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	+cmake --build $(BUILD) $(PARALLEL) --target bruzo manpage

demo: all
	./scripts/demo.sh $(BUILD)/bruzo

# Dependencies first, then every step side by side on the machine's
# processors, each step's output printed in one piece when it ends; last,
# one line naming every test the two suites skipped, and why.
test: test-deps
	+$(MAKE) --no-print-directory --output-sync=target $(PARALLEL) FUZZ_AFTER=test-asan test-steps
	@./scripts/skipped-tests.sh $(BUILD) $(ASAN_BUILD)

test-deps:
	./scripts/install-test-deps.sh

test-steps: test-normal test-asan fuzz-run test-deb test-install

test-normal:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBRUZO_TESTS=ON
	+cmake --build $(BUILD) $(PARALLEL)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRUZO_TESTS=ON -DBRUZO_SANITIZE=ON
	+cmake --build $(ASAN_BUILD) $(PARALLEL)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

fuzz:
	+@if command -v clang++ >/dev/null 2>&1; then \
	  cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DBRUZO_FUZZ=ON && \
	  cmake --build $(FUZZ_BUILD) $(PARALLEL); \
	else echo "clang++ not found: fuzz targets not built"; fi

# The seeds come from the test build.  Within make test the fuzz targets
# start once the sanitizer suite is done, so that its load slows no input
# into a timeout.
FUZZ_AFTER ?=
fuzz-run: fuzz test-normal $(FUZZ_AFTER)
	@if command -v clang++ >/dev/null 2>&1; then ./scripts/run-fuzzers.sh $(FUZZ_BUILD) $(BUILD) $(FUZZ_SECONDS); fi

# A Debian package from a clean Release build, into $(DIST)/.
deb:
	rm -rf $(DEB_BUILD)
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release
	+cmake --build $(DEB_BUILD) $(PARALLEL)
	cd $(DEB_BUILD) && cpack -G DEB
	mkdir -p $(DIST)
	rm -f $(DIST)/bruzo_*.deb
	cp $(DEB_BUILD)/bruzo_*.deb $(DIST)/

test-deb: deb
	./scripts/check-deb.sh $(DIST)/bruzo_*.deb

# install and uninstall into a scratch root, from the package's build.
test-install: deb
	rm -rf $(DEB_BUILD)/root
	+$(MAKE) --no-print-directory install BUILD=$(DEB_BUILD) PREFIX=/opt/bruzo DESTDIR=$(abspath $(DEB_BUILD))/root
	test -x $(DEB_BUILD)/root/opt/bruzo/bin/bruzo
	test -f $(DEB_BUILD)/root/opt/bruzo/share/man/man1/bruzo.1.gz
	test -f $(DEB_BUILD)/root/opt/bruzo/share/doc/bruzo/README.md
	+$(MAKE) --no-print-directory uninstall PREFIX=/opt/bruzo DESTDIR=$(abspath $(DEB_BUILD))/root
	@left=$$(find $(DEB_BUILD)/root ! -type d); \
	if [ -n "$$left" ]; then echo "uninstall left: $$left"; exit 1; fi

bench:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBRUZO_BENCH=ON
	+cmake --build $(BUILD) $(PARALLEL)
	./bench/compare.sh $(BUILD)

install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/bruzo
	rm -f $(DESTDIR)$(PREFIX)/share/man/man1/bruzo.1.gz $(DESTDIR)$(PREFIX)/share/man/man1/bruzo.1
	rm -f $(DESTDIR)$(PREFIX)/share/doc/bruzo/README.md
	rmdir $(DESTDIR)$(PREFIX)/share/doc/bruzo 2>/dev/null || true

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(DEB_BUILD) $(DIST)
