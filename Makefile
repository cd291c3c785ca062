# Thin wrapper over CMake/Ninja.
#   make run    installs what the store needs, builds skerrow and the test
#               sender, and runs the store on ./run-data
#   make test   installs everything, builds every component with its tests
#               and benchmarks, and runs every test
#   make build  installs everything and builds every component
# All of them share the build directory: `make run` configures a fresh one
# for the store alone and keeps one that `make build` or `make test` has
# configured for everything; those two widen a store-only one.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests wait on sockets, child processes and deadlines rather than on
# the processor, so twice as many tests run at once as there are build jobs.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=

ALL_COMPONENTS := common;store;analyzer;logsieve;wirelatch;dissect;responder
FULL_CONFIG := -DSENSOR_COMPONENTS="$(ALL_COMPONENTS)" -DBUILD_TESTING=ON -DSENSOR_BENCH=ON
RUN_CONFIG := -DSENSOR_COMPONENTS="common;store" -DBUILD_TESTING=OFF -DSENSOR_BENCH=OFF

.PHONY: all deps deps-run configure build test test-asan run clean

all: build

deps:
	@bash scripts/install-deps.sh all

deps-run:
	@bash scripts/install-deps.sh run

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(FULL_CONFIG) $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS) --timeout 600

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer;
# there each test takes more of the processor, so one runs per build job.
test-asan: deps
	@cmake -S . -B build-asan -G Ninja $(FULL_CONFIG) -DSENSOR_SANITIZE=ON -DSENSOR_BENCH=OFF $(CMAKE_FLAGS)
	@cmake --build build-asan -j $(JOBS)
	@ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 900

run: deps-run
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja $(RUN_CONFIG) $(CMAKE_FLAGS); fi
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target skerrow store_testsend
	@bash scripts/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
