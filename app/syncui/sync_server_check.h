#pragma once

#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/https_client.h"

namespace kivo {

// Why the typed text cannot be the sync server's address, for the line under its field; none
// when it can (https, a host, at most a "/" after it, no user, query or fragment).
std::optional<std::string> syncServerAddressProblem(std::string_view text);

// What the server at an address answered when it was reached before saving it.
struct SyncServerCheck {
  // olderServer: a sync server of an earlier build, which this build cannot sync with.
  enum class Outcome { reachable, notSyncServer, untrustedCertificate, unreachable, olderServer };
  Outcome outcome = Outcome::unreachable;
  // The address as it is saved (scheme, host and port).
  std::string origin;
  // What the server names as its object storage's host suffix; empty while it names none.
  std::string objectStorageHostSuffix;
  // The sentence shown under the button.
  std::string message;
};

// Asks the server at `address` (which syncServerAddressProblem accepts) what it is, through
// `options` (the trusted certificates); a cancelled check throws Cancelled.
SyncServerCheck checkSyncServer(const std::string& address, const HttpsClientOptions& options,
                                std::stop_token stop = {});

// Whether the server at `origin` answers at all, by a page it serves at once; for telling when a
// server that did not answer is back, so it must not wait long itself.
bool syncServerAnswers(const std::string& origin, const HttpsClientOptions& options,
                       std::stop_token stop = {});

// What a check that failed otherwise than by its connection says, as a person reads it; the
// error's type and words go to the log.
SyncServerCheck failedSyncServerCheck(const std::exception_ptr& error);

// The SHA-256 fingerprint of the first certificate in a PEM text, as the sync server prints its
// own ("AB:CD:..."); none when the text holds no certificate.
std::optional<std::string> certificateFingerprint(std::string_view pem);

}  // namespace kivo
