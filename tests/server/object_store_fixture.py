#!/usr/bin/python3
"""Starts and stops an S3-compatible store for the real server's blob tests: s3rver (the test
double's object_store.js) over HTTPS on 127.0.0.1, with the bucket "kivo-blobs" reached at
s3.objects.kivo.test (path style) and kivo-blobs.s3.objects.kivo.test (virtual-host style).

    object_store_fixture.py start <folder> <node>
    object_store_fixture.py stop <folder>

<folder>/objects.json says its port and the access key pair made for this start; <folder>/ca.pem
is the CA of its certificate; <folder>/objects/ holds the stored objects."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLE = os.path.join(HERE, "..", "sync_service")
sys.path.insert(0, DOUBLE)
import fixture as processes  # noqa: E402  (the double's process bookkeeping)
from syncservice import certificates  # noqa: E402

BUCKET = "kivo-blobs"
ENDPOINT = "objects.kivo.test"
HOSTS = (f"s3.{ENDPOINT}", f"{BUCKET}.s3.{ENDPOINT}")


def start(folder, node):
    if os.path.exists(folder):
        processes.stop(folder)
    # A server started as root runs as its data folder's owner, who reads ca.pem here.
    os.makedirs(folder, mode=0o711 if os.geteuid() == 0 else 0o700)
    os.chmod(folder, 0o711 if os.geteuid() == 0 else 0o700)
    processes.write_processes(folder, [])
    certificates.make(folder, *HOSTS)
    command = [node, os.path.join(DOUBLE, "object_store.js"), folder, BUCKET, ENDPOINT]
    problem = processes.wait_ready(folder, "objects", processes.launch(folder, "objects", command))
    if problem is not None:
        processes.print_log(folder, "objects")
        processes.stop(folder)
        processes.fail(f"the object store {problem}")


def main(argv):
    if len(argv) == 3 and argv[1] == "stop":
        sys.exit(0 if processes.stop(os.path.abspath(argv[2])) else 1)
    if len(argv) != 4 or argv[1] != "start":
        sys.exit(__doc__)
    start(os.path.abspath(argv[2]), argv[3])


if __name__ == "__main__":
    main(sys.argv)
