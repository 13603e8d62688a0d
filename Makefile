# make          build everything (after bootstrap)
# make test     bootstrap, configure, build and run every test
# make tool ARGS="list --limit 5"
#               build the command-line tool if needed, then run it on the default library
# make run      build the application if needed, then start it on the default library
# make bench    build and run the benchmarks (the C++ ones, then the editor page's in Chromium,
#               then the application's window under Xvfb on the libraries the C++ ones cached)
# make install  install the production application under PREFIX (default /usr/local)
# make package  build the Debian packages of it and of the sync server
# make sync-service
#               run the local sync service of the tests (tests/sync_service) by hand until Ctrl-C
# make sync-server
#               run the sync server (kivonotes-sync-server) on its private database until Ctrl-C
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
SANITIZE ?= OFF
JOBS ?= $(shell nproc)
# Tests spend about half their time waiting (on sockets, child processes, the disk): below eight
# cores twice as many run at a time as there are jobs, so that a small machine's cores stay busy.
TEST_JOBS ?= $(shell n=$(JOBS); if [ $$n -lt 8 ]; then echo $$((n * 2)); else echo $$n; fi)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
# What `make build` and `make test` build: everything unless it names targets.
TARGETS ?=
SYNC_SERVICE_DIR ?= $(BUILD_DIR)/sync-service-dev
SYNC_SERVER_DIR ?= $(BUILD_DIR)/sync-server-dev

.PHONY: all bootstrap configure build test bench tool run install package sync-service sync-server \
        clean

all: build

bootstrap:
	@scripts/bootstrap

# A compiler cache outside the clone (ccache's own folder), reused by the next build of any clone
# on this machine: paths are taken relative to the clone.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := include_file_mtime,include_file_ctime,time_macros,pch_defines

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKIVO_SANITIZE=$(SANITIZE) \
	  $$(command -v ccache >/dev/null && echo -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) \
	  $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(strip $(TARGETS)),--target $(TARGETS))

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) $(CTEST_ARGS)

# The app lock's benchmark checks a login password against a PAM stack of its own, which needs
# pam_wrapper preloaded; the others run without it. BENCH_ARGS runs what it names under it.
PAM_WRAPPED := LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 PAM_WRAPPER_DISABLE_DEEPBIND=1 \
  UID_WRAPPER_DISABLE_DEEPBIND=1

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kivo_bench kivo_editor_page kivonotes-app kivonotes kivo_click_floor
ifeq ($(strip $(BENCH_ARGS)),)
	@$(BUILD_DIR)/bench/kivo_bench --benchmark_filter=-AppLock
	@$(PAM_WRAPPED) $(BUILD_DIR)/bench/kivo_bench --benchmark_filter=AppLock
else
	@$(PAM_WRAPPED) $(BUILD_DIR)/bench/kivo_bench $(BENCH_ARGS)
endif
	@KIVO_EDITOR_DIR=$(BUILD_DIR)/resources/Editor node bench/editor_page_bench.mjs
	@python3 bench/app_window_bench.py --app $(BUILD_DIR)/kivonotes-app
	@python3 bench/editor_load_bench.py --app $(BUILD_DIR)/kivonotes-app --cli $(BUILD_DIR)/kivonotes
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kivo_server_bench
	@$(BUILD_DIR)/bench/server/kivo_server_bench

# `make tool` and `make run` go straight to the build once this build folder is configured as
# `configure` would configure it and neither the bootstrap nor the lock it installs from changed
# since (the package checks and the configure step take seconds); ninja reruns CMake itself when
# a CMakeLists.txt changes.
CACHE := $(BUILD_DIR)/CMakeCache.txt
CONFIGURED := $(if $(strip $(CMAKE_FLAGS)),,$(shell test -f $(BUILD_DIR)/build.ninja && \
  test $(CACHE) -nt scripts/bootstrap && test $(CACHE) -nt package-lock.json && \
  cmp -s package-lock.json node_modules/.kivo-lock-stamp && \
  grep -qx 'CMAKE_BUILD_TYPE:STRING=$(BUILD_TYPE)' $(CACHE) && \
  grep -qx 'KIVO_SANITIZE:BOOL=$(SANITIZE)' $(CACHE) && echo yes))

tool: $(if $(CONFIGURED),,configure)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kivonotes >&2
	@$(BUILD_DIR)/kivonotes $(ARGS)

# The build becomes this user's handler of its own sign-in links (scripts/dev_link_handler).
run: $(if $(CONFIGURED),,configure)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kivonotes-app >&2
	@scripts/dev_link_handler install $(BUILD_DIR)
	@$(BUILD_DIR)/kivonotes-app $(ARGS)

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	@cd $(BUILD_DIR) && cpack -G DEB
	@cmake --build $(BUILD_DIR) --target kivo_server_package

# With the node and the Python that the build found (the CMake cache), like the tests' fixture.
sync-service: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kivo_sync_service_labels >&2
	@cache=$(BUILD_DIR)/CMakeCache.txt; \
	  "$$(sed -n 's/^KIVO_SYNC_PYTHON:FILEPATH=//p' $$cache)" -B tests/sync_service/fixture.py run \
	    $(abspath $(SYNC_SERVICE_DIR)) "$$(sed -n 's/^KIVO_NODE:FILEPATH=//p' $$cache)" \
	    $(BUILD_DIR)/tests/sync_service/protocol_labels.json

# The sync server on its embedded default: a private PostgreSQL cluster and a certificate of its
# own in SYNC_SERVER_DIR, on https://127.0.0.1:8443 (ARGS are passed on to `run`).
sync-server: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kivonotes-sync-server >&2
	@$(BUILD_DIR)/kivonotes-sync-server run --data-dir $(abspath $(SYNC_SERVER_DIR)) $(ARGS)

clean:
	@scripts/dev_link_handler remove $(BUILD_DIR)
	@rm -rf $(BUILD_DIR)
