# bruzo: build, demo, tests, package.  CMake does the work; this file names
# the steps and their order.  Steps that share a build directory depend on
# each other, so every target is safe under any -j.
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
DEB_BUILD ?= build-deb
DIST ?= dist
FUZZ_SECONDS ?= 60
# The directories make install created, kept for make uninstall: the
# install root on the first line, then one directory a line.
INSTALLED_DIRS = $(BUILD)/installed-dirs
INSTALL_ROOT = $(DESTDIR)$(PREFIX)
# Parallel builds: under make -j every build shares make's own job slots
# (hence the + before those commands); otherwise each uses every processor.
PARALLEL = $(if $(filter -j%,$(MAKEFLAGS)),,-j $(JOBS))

.PHONY: all tools demo test test-deps test-steps test-normal test-asan test-tsan fuzz fuzz-run \
        deb test-deb test-install bench install uninstall clean

# The program and its manual page; never the tests, even in a build
# directory that has them.
all: tools
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	+cmake --build $(BUILD) $(PARALLEL) --target bruzo manpage

# CMake and a C++20 compiler, named before anything is built.
tools:
	@./scripts/check-tools.sh

demo: all
	./scripts/demo.sh $(BUILD)/bruzo

# Dependencies first, then every step side by side on the machine's
# processors, each step's output printed in one piece when it ends; last,
# one line naming every test the three suites skipped, and why.
test: test-deps
	@./scripts/check-tools.sh "make test installs them itself when it runs as root."
	+$(MAKE) --no-print-directory --output-sync=target $(PARALLEL) FUZZ_AFTER="test-asan test-tsan" test-steps
	@./scripts/skipped-tests.sh $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

test-deps:
	./scripts/install-test-deps.sh

test-steps: test-normal test-asan test-tsan fuzz-run test-deb test-install

test-normal:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBRUZO_TESTS=ON
	+cmake --build $(BUILD) $(PARALLEL)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRUZO_TESTS=ON -DBRUZO_SANITIZE=ON
	+cmake --build $(ASAN_BUILD) $(PARALLEL)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The whole suite under ThreadSanitizer, linked with the shared libraries
# as it needs; a report from the test program or from any bruzo it starts
# fails the test (tests/support/tsan_run.sh).
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRUZO_TESTS=ON -DBRUZO_SANITIZE=thread
	+cmake --build $(TSAN_BUILD) $(PARALLEL)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

fuzz:
	+@if command -v clang++ >/dev/null 2>&1; then \
	  cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DBRUZO_FUZZ=ON && \
	  cmake --build $(FUZZ_BUILD) $(PARALLEL); \
	else echo "clang++ not found: fuzz targets not built"; fi

# The seeds come from the test build.  Within make test the fuzz targets
# start once the sanitizer suites are done, so that their load slows no
# input into a timeout.
FUZZ_AFTER ?=
fuzz-run: fuzz test-normal $(FUZZ_AFTER)
	@if command -v clang++ >/dev/null 2>&1; then ./scripts/run-fuzzers.sh $(FUZZ_BUILD) $(BUILD) $(FUZZ_SECONDS); fi

# A Debian package from a clean Release build, into $(DIST)/.
deb: tools
	@command -v dpkg-shlibdeps >/dev/null 2>&1 || \
	  { echo "make deb needs dpkg-shlibdeps, for the package's Depends: apt-get install dpkg-dev"; exit 1; }
	rm -rf $(DEB_BUILD)
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release
	+cmake --build $(DEB_BUILD) $(PARALLEL)
	cd $(DEB_BUILD) && cpack -G DEB
	mkdir -p $(DIST)
	rm -f $(DIST)/bruzo_*.deb
	cp $(DEB_BUILD)/bruzo_*.deb $(DIST)/

test-deb: deb
	./scripts/check-deb.sh $(DIST)/bruzo_*.deb

# install and uninstall into a scratch root, from the package's build: the
# program goes in stripped, and uninstall leaves no file and removes the
# directories install made, but keeps one that was there before.
test-install: deb
	rm -rf $(DEB_BUILD)/root
	mkdir -p $(DEB_BUILD)/root/opt/bruzo/share/man
	+$(MAKE) --no-print-directory install BUILD=$(DEB_BUILD) PREFIX=/opt/bruzo DESTDIR=$(abspath $(DEB_BUILD))/root
	test -x $(DEB_BUILD)/root/opt/bruzo/bin/bruzo
	! readelf -S $(DEB_BUILD)/root/opt/bruzo/bin/bruzo | grep -q '\.symtab\|\.comment'
	test -f $(DEB_BUILD)/root/opt/bruzo/share/man/man1/bruzo.1.gz
	test -f $(DEB_BUILD)/root/opt/bruzo/share/doc/bruzo/README.md
	test -f $(DEB_BUILD)/root/opt/bruzo/share/doc/bruzo/copyright
	test -f $(DEB_BUILD)/root/opt/bruzo/share/doc/bruzo/changelog.gz
	test ! -e $(DEB_BUILD)/root/opt/bruzo/share/lintian
	+$(MAKE) --no-print-directory uninstall BUILD=$(DEB_BUILD) PREFIX=/opt/bruzo DESTDIR=$(abspath $(DEB_BUILD))/root
	@left=$$(cd $(DEB_BUILD)/root && find . -mindepth 1 | LC_ALL=C sort); \
	if [ "$$left" != "$$(printf './opt\n./opt/bruzo\n./opt/bruzo/share\n./opt/bruzo/share/man')" ]; then \
	  echo "uninstall left:" $$left; exit 1; fi

bench:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBRUZO_BENCH=ON
	+cmake --build $(BUILD) $(PARALLEL)
	./bench/compare.sh $(BUILD)

# Installs stripped, as the package does, and adds the directories it had
# to make to those of earlier installs into the same root.
install: all
	@for d in bin share/man/man1 share/doc/bruzo; do \
	  p="$(INSTALL_ROOT)/$$d"; \
	  while [ ! -e "$$p" ]; do echo "$$p"; p=$$(dirname "$$p"); done; \
	done >$(INSTALLED_DIRS).new; \
	if [ -f $(INSTALLED_DIRS) ] && [ "$$(head -n 1 $(INSTALLED_DIRS))" = "$(INSTALL_ROOT)" ]; then \
	  tail -n +2 $(INSTALLED_DIRS) >>$(INSTALLED_DIRS).new; fi
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX) --strip
	@{ echo "$(INSTALL_ROOT)"; LC_ALL=C sort -u $(INSTALLED_DIRS).new; } >$(INSTALLED_DIRS)
	@rm -f $(INSTALLED_DIRS).new

# Removes the installed files, then, deepest first, the directories that
# make install from this build directory made, when they are left empty.
uninstall:
	rm -f $(INSTALL_ROOT)/bin/bruzo
	rm -f $(INSTALL_ROOT)/share/man/man1/bruzo.1.gz $(INSTALL_ROOT)/share/man/man1/bruzo.1
	rm -f $(INSTALL_ROOT)/share/doc/bruzo/README.md $(INSTALL_ROOT)/share/doc/bruzo/copyright \
	      $(INSTALL_ROOT)/share/doc/bruzo/changelog.gz
	rmdir $(INSTALL_ROOT)/share/doc/bruzo 2>/dev/null || true
	@if [ -f $(INSTALLED_DIRS) ] && [ "$$(head -n 1 $(INSTALLED_DIRS))" = "$(INSTALL_ROOT)" ]; then \
	  tail -n +2 $(INSTALLED_DIRS) | LC_ALL=C sort -r | \
	  while IFS= read -r d; do rmdir "$$d" 2>/dev/null || true; done; \
	  rm -f $(INSTALLED_DIRS); \
	fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(DEB_BUILD) $(DIST)
