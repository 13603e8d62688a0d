#!/bin/sh
# Long seeded random histories of three devices (locked notes and attachments among their
# steps), through the local sync service and through the real server with its blobs in its
# folder and in an S3-compatible store: the same tests that `make test` runs a few short
# histories of. A failure prints its seed and a shortest history that fails; play that seed
# alone with KIVO_SYNC_HISTORY_SEED and KIVO_SYNC_HISTORIES=1.
# Then histories played through running applications on the real server, each taking minutes:
# KIVO_APP_HISTORIES (20), KIVO_APP_HISTORY_LENGTH (60), KIVO_APP_HISTORY_SEED (1000) and
# KIVO_APP_HISTORY_DEVICES (2 or 3) say how many, how long, from which seed and on how many
# computers; KIVO_APP_HISTORIES=0 leaves them out.
#   bench/sync_histories.sh [histories] [operations] [first seed]   (from the source folder)
build=${KIVO_BUILD_DIR:-build}
# The tests' own limits are for `make test`'s short histories: ten hours here.
KIVO_SYNC_HISTORIES=${1:-100} KIVO_SYNC_HISTORY_LENGTH=${2:-300} KIVO_SYNC_HISTORY_SEED=${3:-1000} \
  KIVO_LONG_TEST_TIMEOUT=36000 ctest --test-dir "$build" --output-on-failure \
  -R '^(SyncRandomHistoryTest[.].*|Backends/ServerHistoryTest[.].*|syncservice_(setup|cleanup)|syncserver(objects)?_(setup|cleanup))$'
engine=$?
apps=0
if [ "${KIVO_APP_HISTORIES:-20}" -gt 0 ]; then
  KIVO_APP_HISTORIES=${KIVO_APP_HISTORIES:-20} KIVO_APP_HISTORY_LENGTH=${KIVO_APP_HISTORY_LENGTH:-60} \
    KIVO_APP_HISTORY_SEED=${KIVO_APP_HISTORY_SEED:-1000} KIVO_LONG_TEST_TIMEOUT=36000 \
    ctest --test-dir "$build" --output-on-failure -R '^AppHistoryTest[.]'
  apps=$?
fi
[ "$engine" -eq 0 ] && [ "$apps" -eq 0 ]
