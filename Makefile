# make          build everything (after bootstrap)
# make test     bootstrap, configure, build and run every test
# make tool ARGS="list --limit 5"
#               build the command-line tool if needed, then run it on the default library
# make run      build the application if needed, then start it on the default library
# make bench    build and run the benchmarks (the C++ ones, then the editor page's in Chromium)
# make install  install the production application under PREFIX (default /usr/local)
# make package  build a Debian package of it
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
SANITIZE ?= OFF
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build test bench tool run install package clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKIVO_SANITIZE=$(SANITIZE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kivo_bench kivo_editor_page
	@$(BUILD_DIR)/bench/kivo_bench $(BENCH_ARGS)
	@KIVO_EDITOR_DIR=$(BUILD_DIR)/resources/Editor node bench/editor_page_bench.mjs

tool: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kivonotes >&2
	@$(BUILD_DIR)/kivonotes $(ARGS)

run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kivonotes-app >&2
	@$(BUILD_DIR)/kivonotes-app $(ARGS)

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	@cd $(BUILD_DIR) && cpack -G DEB

clean:
	@rm -rf $(BUILD_DIR)
