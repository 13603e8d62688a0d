"""The service's limits, as the server enforces them: read at start from the file the build
writes from the server's own table (protocol_labels.json), so that the double cannot differ."""
import json

FLOW_MS = REFRESH_GRACE_MS = MAX_CLOCK_SKEW_MS = TRANSFER_MS = None
MAX_OPEN_TRANSFERS = MAX_OPEN_TRANSFERS_PER_DEVICE = MAX_DEVICES = MAX_MUTATIONS = None
MAX_SERVICE_BODY = MAX_AUTH_BODY = None
OLDEST_APP_PROTOCOL = OUTDATED_APP_RETRY_AFTER = None


def load(path):
    global FLOW_MS, REFRESH_GRACE_MS, MAX_CLOCK_SKEW_MS, TRANSFER_MS, MAX_OPEN_TRANSFERS
    global MAX_OPEN_TRANSFERS_PER_DEVICE
    global MAX_DEVICES, MAX_MUTATIONS, MAX_SERVICE_BODY, MAX_AUTH_BODY
    global OLDEST_APP_PROTOCOL, OUTDATED_APP_RETRY_AFTER
    with open(path, encoding="ascii") as f:
        limits = json.load(f)["limits"]
    FLOW_MS = limits["flowMilliseconds"]
    REFRESH_GRACE_MS = limits["refreshGraceMilliseconds"]
    MAX_CLOCK_SKEW_MS = limits["maxClockSkewMilliseconds"]
    TRANSFER_MS = limits["transferMilliseconds"]
    MAX_OPEN_TRANSFERS = limits["maxOpenTransfers"]
    MAX_OPEN_TRANSFERS_PER_DEVICE = limits["maxOpenTransfersPerDevice"]
    MAX_DEVICES = limits["maxDevices"]
    MAX_MUTATIONS = limits["maxMutations"]
    MAX_SERVICE_BODY = limits["maxServiceBody"]
    MAX_AUTH_BODY = limits["maxAuthBody"]
    OLDEST_APP_PROTOCOL = limits["oldestAppProtocol"]
    OUTDATED_APP_RETRY_AFTER = limits["outdatedAppRetryAfterSeconds"]
