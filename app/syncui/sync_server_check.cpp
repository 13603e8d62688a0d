/*
 * Judges a typed server address by its text alone, then asks the server there to describe itself
 * and turns the reply into a verdict with a sentence to show. The address is to pass the text
 * check first, because the network check parses it again and lets the parser's exception out.
 * Errors that escape that check can be turned into the same kind of result afterwards. A shorter
 * request to the same path tells only whether anything answers, and the certificate fingerprint is
 * worked out locally for comparing by eye. No state is kept between calls.
 */
#include "syncui/sync_server_check.h"

#include <nlohmann/json.hpp>

#include "crypto/digest.h"
#include "foundation/base64.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "sync/http_sync_transport.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_settings_texts.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace t = sync_settings_texts;

namespace {

constexpr std::string_view kInfoPath = "/v1/server";
constexpr std::string_view kServiceName = "kivonotes-sync-server";
constexpr std::size_t kMaxInfoBytes = 65'536;
constexpr long kCheckSeconds = 20;
constexpr long kProbeSeconds = 5;

HttpsRequest infoRequest(const std::string& origin, long timeoutSeconds) {
  HttpsRequest request;
  request.url = origin + std::string(kInfoPath);
  request.method = "GET";
  request.headers = {"Accept: application/json"};
  request.maxResponseBytes = kMaxInfoBytes;
  request.timeoutSeconds = timeoutSeconds;
  return request;
}

}  // namespace

std::optional<std::string> syncServerAddressProblem(std::string_view text) {
  if (text.empty()) return "Enter the address of your sync server.";
  if (!text.starts_with("https://"))
    return "The address must begin with https:// (sync never goes over plain HTTP).";
  const std::string_view rest = text.substr(8);
  // Cutting at the first of these characters keeps an "@" later in the path from being taken for a
  // user name.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return "The address must not contain a user name or password.";
  if (text.find('?') != std::string_view::npos) return "The address must not contain a query (?).";
  if (text.find('#') != std::string_view::npos)
    return "The address must not contain a fragment (#).";
  if (authority.empty() || authority.starts_with(':')) return "The address needs a host name.";
  if (rest.size() > authority.size() && rest.substr(authority.size()) != "/")
    return "The address must not contain a path: the server's host (and port) only.";
  try {
    (void)SyncServiceEndpoint::parse(text);
  } catch (const std::exception&) {
    return "This is not a valid server address.";
  }
  return std::nullopt;
}

// Blocks until the request ends. Only HttpsError becomes a verdict here; other exceptions reach
// the caller.
SyncServerCheck checkSyncServer(const std::string& address, const HttpsClientOptions& options,
                                std::stop_token stop) {
  SyncServerCheck check;
  check.origin = SyncServiceEndpoint::parse(address).origin;
  HttpsClient client(options);
  const HttpsRequest request = infoRequest(check.origin, kCheckSeconds);
  HttpsResponse response;
  try {
    response = client.perform(request, stop);
  } catch (const HttpsError& error) {
    if (error.kind() == HttpsError::Kind::untrustedCertificate) {
      check.outcome = SyncServerCheck::Outcome::untrustedCertificate;
      check.message =
          "The server answered, but its certificate is not trusted. If the server uses its own "
          "certificate, choose its certificate file and compare the fingerprint with the one "
          "the server prints.";
    } else {
      check.outcome = SyncServerCheck::Outcome::unreachable;
      // The connection library's own words go to the log, not into the sentence.
      Log::of("sync").notice("the sync server check did not connect: " + std::string(error.what()));
      check.message = "The server could not be reached. Check the address and that the server "
                      "is running, then try again.";
    }
    return check;
  }
  // This verdict stands until a later step replaces it, so the plain returns below all report a
  // server of another kind.
  check.outcome = SyncServerCheck::Outcome::notSyncServer;
  check.message = "The address answers, but not as a Kivo Notes sync server.";
  if (response.status != 200) return check;
  // A body that is not JSON gives a discarded value instead of an exception. The object test must
  // come first, because value() throws on anything but an object.
  nlohmann::json info = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (!info.is_object() || info.value("service", nlohmann::json()) != kServiceName) return check;
  // A missing or non-integer protocol counts as an older server, just as a number that is too low
  // does.
  const nlohmann::json protocol = info.value("protocol", nlohmann::json());
  if (!protocol.is_number_integer() || protocol.get<std::int64_t>() < SyncWire::serverProtocol) {
    check.outcome = SyncServerCheck::Outcome::olderServer;
    check.message = t::kUpdateServerFirst;
    return check;
  }
  // Absent or null is fine and leaves the suffix unset; an empty string or another type fails the
  // check.
  const auto suffix = info.find("objectStorageHostSuffix");
  if (suffix != info.end() && suffix->is_string()) {
    const std::string text = suffix->get<std::string>();
    // The blob transfer refuses every presigned address unless the suffix begins with a dot.
    if (!text.starts_with('.')) return check;
    check.objectStorageHostSuffix = text;
  } else if (suffix != info.end() && !suffix->is_null()) {
    return check;
  }
  check.outcome = SyncServerCheck::Outcome::reachable;
  check.message = "Reachable: this is a Kivo Notes sync server.";
  return check;
}

// An error status still counts as an answer, but any HttpsError, an untrusted certificate
// included, does not.
bool syncServerAnswers(const std::string& origin, const HttpsClientOptions& options,
                       std::stop_token stop) {
  HttpsClient client(options);
  try {
    (void)client.perform(infoRequest(origin, kProbeSeconds), stop);
    return true;
  } catch (const HttpsError&) {
    return false;
  }
}

SyncServerCheck failedSyncServerCheck(const std::exception_ptr& error) {
  Log::of("sync").notice("the sync server check failed: " + SyncController::describeForLog(error));
  SyncServerCheck check;
  check.message = SyncController::failureTexts(error).errorMessage.value_or(t::kNotCompleted);
  return check;
}

// Hashes the decoded bytes of the first certificate in the text, so line wrapping does not change
// the result and later certificates are ignored.
std::optional<std::string> certificateFingerprint(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const std::size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t end = pem.find(kEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size()))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  const std::optional<std::string> der = base64Decode(body);
  if (!der || der->empty()) return std::nullopt;
  const std::string hex = hexDigest(sha256(*der));
  std::string out;
  // The 64 hex digits become 32 upper-case pairs: "0fa3" at the start comes out as "0F:A3".
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

}  // namespace kivo
