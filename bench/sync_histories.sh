#!/bin/sh
# Long seeded random histories of three devices (locked notes and attachments among their
# steps), through the local sync service and through the real server with its blobs in its
# folder and in an S3-compatible store: the same tests that `make test` runs a few short
# histories of. A failure prints its seed and a shortest history that fails; play that seed
# alone with KIVO_SYNC_HISTORY_SEED and KIVO_SYNC_HISTORIES=1.
#   bench/sync_histories.sh [histories] [operations] [first seed]   (from the source folder)
set -e
build=${KIVO_BUILD_DIR:-build}
# The tests' own limits are for `make test`'s short histories: ten hours here.
KIVO_SYNC_HISTORIES=${1:-100} KIVO_SYNC_HISTORY_LENGTH=${2:-300} KIVO_SYNC_HISTORY_SEED=${3:-1000} \
  KIVO_LONG_TEST_TIMEOUT=36000 ctest --test-dir "$build" --output-on-failure \
  -R '^(SyncRandomHistoryTest[.].*|Backends/ServerHistoryTest[.].*|syncservice_(setup|cleanup)|syncserver(objects)?_(setup|cleanup))$'
