# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_GENERATOR ?= Ninja
# A compiler cache, where one is installed, makes rebuilds across work trees cheap; the build never needs it.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: all deps configure build test web web-test run bench clean format format-check cycle-check sanitize

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G $(CMAKE_GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) >/dev/null

# The page is built first: the program carries it inside itself.
build: web configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: format-check cycle-check build web-test
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The page: built into web/dist, then its unit tests and its browser tests in Debian's Chromium against the
# freshly built `corvane --serve`.
web: deps
	@npm --prefix web run build

web-test: web build
	@npm --prefix web run lint && npm --prefix web run test:unit
	@CORVANE_BIN=$(abspath $(BUILD_DIR))/apps/desktop/corvane npm --prefix web run test:e2e

# The desktop window where a display exists; else the loopback host serves the backend to a browser.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "Starting the Corvane desktop window."; \
	  exec $(BUILD_DIR)/apps/desktop/corvane; \
	else \
	  echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): starting the loopback host for a browser (Ctrl+C ends it)."; \
	  exec $(BUILD_DIR)/apps/desktop/corvane --serve; \
	fi

# Every program runs even when one fails; the target fails afterwards, naming the ones that did.
# Warnings stay visible here but do not stop the bench: g++ 12 at -O3 reports a false -Wrestrict inside
# std::string's own code (the tests' build, where -Werror holds, is not -O3).
bench: deps
	@cmake -S . -B $(BENCH_DIR) -G $(CMAKE_GENERATOR) -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON -DCORVANE_WERROR=OFF >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@failed=""; \
	for b in $(BENCH_DIR)/bench/corvane_bench_*; do \
	  echo "== $$b"; \
	  "$$b" --benchmark_counters_tabular=true || failed="$$failed $$(basename $$b)"; \
	done; \
	if [ -n "$$failed" ]; then echo "Benchmarks that failed:$$failed"; exit 1; fi; \
	echo "Every benchmark program ended well."

# Every C++ test again, built for Debug with AddressSanitizer and UndefinedBehaviorSanitizer: a leak, an overflow
# or undefined behaviour fails the test that hit it. Leaks inside third-party libraries are listed in
# scripts/lsan.supp, each with its reason.
sanitize: deps web
	@cmake -S . -B $(SANITIZE_DIR) -G $(CMAKE_GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	  LSAN_OPTIONS=suppressions=$(abspath scripts/lsan.supp):print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

format: deps
	@git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format -i

# Every tracked C++ file as clang-format writes it; `make format` mends the ones it lists.
format-check: deps
	@scripts/check-format

# No module of libs/core includes one that includes it back.
cycle-check:
	@scripts/check-core-cycles

clean:
	@rm -rf $(BUILD_DIR) $(BENCH_DIR) $(SANITIZE_DIR) web/dist
