# The set-up commands: `make demo` runs the main job, `make check` the native
# unit and table tests (the loop while editing), `make test` every test.
# They install what the machine lacks first (scripts/install-deps.sh).

JOBS ?= $(shell nproc)
# Seconds each fuzz target runs: FUZZ_SECONDS, else a minute in `make test`
# and ten in `make fuzz`.
FUZZ_SECONDS ?=
PRESETS = native win32 asan
WINEENV = WINEPREFIX=$(CURDIR)/build/win32/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

.PHONY: all deps $(PRESETS) fuzz-build wineprefix wine-prefix test-builds check test test-native test-win32 test-asan test-fuzz \
        run-native run-win32 run-asan run-fuzz fuzz warnings demo bench install clean

all: native win32

deps:
	./scripts/install-deps.sh

# Configure and build one preset, on all JOBS cores.
build = cmake --preset $(1) && cmake --build --preset $(1) -j $(JOBS)

$(PRESETS): deps
	$(call build,$@)

fuzz-build: deps
	$(call build,fuzz)

# Wine's first start in a new prefix takes seconds; done once, before the tests.
# It needs Wine alone, not the build: make test starts it beside the builds.
wineprefix: win32
	@$(MAKE) --no-print-directory wine-prefix

wine-prefix:
	mkdir -p build/win32
	$(WINEENV) wineboot -i >/dev/null 2>&1 || true

# One suite, on the build that is there: nothing is built or configured.
run-native run-asan run-win32: run-%:
	ctest --preset $* -j $(JOBS)

run-fuzz:
	./scripts/run-fuzzers.sh build/fuzz/bin $(or $(FUZZ_SECONDS),60)

# One suite, after its build.
test-native test-asan: test-%: %
	@$(MAKE) --no-print-directory run-$*

test-win32: wineprefix
	@$(MAKE) --no-print-directory run-win32

test-fuzz: fuzz-build
	@$(MAKE) --no-print-directory run-fuzz

# The loop while editing: every native test (the unit and table tests, the
# end-to-end tests against the tools of the field, the kept fuzz inputs), with
# no Wine, no sanitizers and no fuzzing.
check: test-native

# Everything: the four builds one after another, each on every core (Wine's
# prefix made beside them), then the four suites side by side: the fuzz targets
# on a core each, the test suites beside them. Each suite's output is shown
# whole when it ends; any failure fails the run.
test: deps
	@$(MAKE) --no-print-directory -j 2 test-builds wine-prefix
	@$(MAKE) --no-print-directory -j 4 --output-sync=target run-fuzz run-win32 run-asan run-native

test-builds:
	$(call build,fuzz) && $(call build,native) && $(call build,asan) && $(call build,win32)

# Longer fuzzing: every target for FUZZ_SECONDS (ten minutes unless set).
fuzz: fuzz-build
	./scripts/run-fuzzers.sh build/fuzz/bin $(or $(FUZZ_SECONDS),600)

# Every preset in Debug, RelWithDebInfo and Release, warnings as errors.
warnings: deps
	JOBS=$(JOBS) ./scripts/check-warnings.sh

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
