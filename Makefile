# The two set-up commands: `make demo` runs the main job, `make test` runs every test.
# Both install what the machine lacks first (scripts/install-deps.sh).

FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
PRESETS = native win32 fuzz asan
WINEENV = WINEPREFIX=$(CURDIR)/build/win32/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

.PHONY: all deps $(PRESETS) wineprefix test test-native test-win32 test-fuzz test-asan demo bench install clean

all: native win32

deps:
	./scripts/install-deps.sh

$(PRESETS): deps
	cmake --preset $@
	cmake --build --preset $@ -j $(JOBS)

# Wine's first start in a new prefix takes seconds; done once, before the tests.
wineprefix: win32
	$(WINEENV) wineboot -i >/dev/null 2>&1 || true

test-native test-asan test-win32: test-%: %
	ctest --preset $* -j $(JOBS)

test-win32: wineprefix

test-fuzz: fuzz
	./scripts/run-fuzzers.sh build/fuzz/bin $(FUZZ_SECONDS)

test: test-fuzz test-win32 test-asan test-native

demo: native win32
	./scripts/demo.sh

bench: native
	./scripts/run-benchmarks.sh build/native/bin
	./bench/cli-compare.sh build/native/bin

# epsfilter, the modules, the ABI header, pkg-config file and manual page.
PREFIX ?= /usr/local
install: native
	cmake --install build/native --prefix $(PREFIX)

clean:
	rm -rf build
