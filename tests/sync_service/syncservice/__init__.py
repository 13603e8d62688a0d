"""The local sync service for tests: the sync service's HTTP contract on 127.0.0.1 over TLS, its
state in one SQLite file, blobs in an s3rver object store reached through presigned URLs."""
