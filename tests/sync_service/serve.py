#!/usr/bin/python3
"""Runs the test sync service until SIGTERM or SIGINT.

    serve.py <fixture folder> <labels file>

The folder holds the certificates and the object store's ready file (made by fixture.py); the
service keeps its state in state.sqlite there and writes service.json when it answers."""
import json
import os
import signal
import ssl
import sys
import threading

from syncservice import faults, limits, object_store, server, service, signing, store, wire


def write_ready(path, record):
    temporary = path + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(record, f)
    os.rename(temporary, path)


def main(folder, labels_file):
    with open(os.path.join(folder, "objects.json")) as f:
        objects = json.load(f)
    ca_file = os.path.join(folder, "ca.pem")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"),
                            os.path.join(folder, "server-key.pem"))
    limits.load(labels_file)
    state = store.Store(os.path.join(folder, "state.sqlite"))
    control_token, provisioning_token = wire.random_token(), wire.random_token()

    def make_service(port):
        return service.Service(
            state, signing.Labels.load(labels_file),
            object_store.ObjectStore(objects["port"], objects["accessKeyId"],
                                     objects["secretAccessKey"], ca_file),
            faults.Faults(), f"https://127.0.0.1:{port}", control_token, provisioning_token)

    httpd = server.Server(make_service, context)
    port = httpd.server_address[1]
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: threading.Thread(target=httpd.shutdown).start())
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM, signal.SIGINT})
    write_ready(os.path.join(folder, "service.json"), {
        "pid": os.getpid(),
        "url": f"https://127.0.0.1:{port}",
        "port": port,
        "caFile": ca_file,
        "stateFile": os.path.join(folder, "state.sqlite"),
        "labelsFile": os.path.abspath(labels_file),
        "controlToken": control_token,
        "provisioningToken": provisioning_token,
        "objectStore": {
            "host": object_store.OBJECT_HOST,
            "hostSuffix": object_store.HOST_SUFFIX,
            "port": objects["port"],
            "connectTo": f"{object_store.OBJECT_HOST}:443:127.0.0.1:{objects['port']}",
        },
    })
    print(f"sync service on https://127.0.0.1:{port}", flush=True)
    httpd.serve_forever()
    httpd.service.faults.release_all()
    httpd.server_close()
    state.close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
