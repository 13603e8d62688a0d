#!/bin/sh
# Long seeded random histories of three devices through the local sync service: the same test
# that `make test` runs a few short histories of. A failure prints its seed and a shortest
# history that fails; run that seed alone with KIVO_SYNC_HISTORY_SEED and KIVO_SYNC_HISTORIES=1.
#   bench/sync_histories.sh [histories] [operations] [first seed]   (from the source folder)
set -e
build=${KIVO_BUILD_DIR:-build}
KIVO_SYNC_HISTORIES=${1:-100} KIVO_SYNC_HISTORY_LENGTH=${2:-300} KIVO_SYNC_HISTORY_SEED=${3:-1000} \
  ctest --test-dir "$build" --output-on-failure --timeout 36000 \
  -R '^(SyncRandomHistoryTest[.].*|syncservice_setup|syncservice_cleanup)$'
