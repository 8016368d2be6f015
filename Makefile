# Thin front over scripts/setup, CMake and CTest.
JOBS      ?= $(shell nproc)
DATA_DIR  ?= $(HOME)/.local/share/halvex
APP_ID    ?= halvex
PRINCIPAL ?= $(shell id -un)
TEST_DIR  := build/test
REL_DIR   := build/release
FUZZ_DIR  := build/fuzz

WARN_DIR  := build/warnings

.PHONY: setup build run test warnings bench fuzz clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVEX_TESTS=OFF >/dev/null
	@cmake --build $(REL_DIR) -j $(JOBS)

run: build
	@mkdir -p "$(DATA_DIR)"
	@exec $(REL_DIR)/halvex serve --app-id "$(APP_ID)" --principal-id "$(PRINCIPAL)" --data-dir "$(DATA_DIR)"

test:
	@scripts/setup --tests
	@cmake -S . -B $(TEST_DIR) -G Ninja -DHALVEX_SANITIZE=ON -DHALVEX_WERROR=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The program built as `make build` builds it, in which any warning fails:
# GCC finds some only when optimising. (The tests are held to the same rule
# in the test build.)
warnings: setup
	@cmake -S . -B $(WARN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVEX_TESTS=OFF -DHALVEX_WERROR=ON >/dev/null
	@cmake --build $(WARN_DIR) -j $(JOBS)

bench: setup
	@cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVEX_TESTS=OFF -DHALVEX_BENCH=ON >/dev/null
	@cmake --build $(REL_DIR) -j $(JOBS)
	@bench/run $(REL_DIR)

fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DHALVEX_TESTS=OFF -DHALVEX_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)
	@fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build
