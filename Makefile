# The two set-up commands: `make demo` runs the main job, `make test` runs every test.
# Both install what the machine lacks first (scripts/install-deps.sh).

FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
WINEENV = WINEPREFIX=$(CURDIR)/build/win32/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

.PHONY: all deps native win32 fuzz asan test test-native test-win32 test-fuzz test-asan demo bench clean

all: native win32

deps:
	./scripts/install-deps.sh

native: deps
	cmake --preset native
	cmake --build --preset native -j $(JOBS)

win32: deps
	cmake --preset win32
	cmake --build --preset win32 -j $(JOBS)
	$(WINEENV) wineboot -i >/dev/null 2>&1 || true

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test-asan: asan
	ctest --preset asan -j $(JOBS)

test-native: native
	ctest --preset native -j $(JOBS)

test-win32: win32
	ctest --preset win32 -j $(JOBS)

test-fuzz: fuzz
	./scripts/run-fuzzers.sh build/fuzz/bin $(FUZZ_SECONDS)

test: test-fuzz test-win32 test-asan test-native

demo: native win32
	./scripts/demo.sh

bench: native
	./scripts/run-benchmarks.sh build/native/bin

clean:
	rm -rf build
