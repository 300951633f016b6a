# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc)
CMAKE_GENERATOR ?= Ninja

.PHONY: all deps configure build test web web-test run bench clean format format-check

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G $(CMAKE_GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The page is built first: the program carries it inside itself.
build: configure web
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: format-check build web-test
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The page: built into web/dist, then its unit tests and its browser tests in Debian's Chromium against the
# freshly built `corvane --serve`.
web: deps
	@npm --prefix web run build

web-test: web build
	@npm --prefix web run test:unit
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

bench: deps
	@cmake -S . -B $(BENCH_DIR) -G $(CMAKE_GENERATOR) -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/corvane_bench_*; do echo "== $$b"; "$$b" --benchmark_counters_tabular=true; done

format: deps
	@git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format -i

# Every tracked C++ file as clang-format writes it; `make format` mends the ones it lists.
format-check: deps
	@scripts/check-format

clean:
	@rm -rf $(BUILD_DIR) $(BENCH_DIR) web/dist
