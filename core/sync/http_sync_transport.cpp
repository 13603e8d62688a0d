/*
 * Sends signed JSON requests to a sync service over HTTPS and keeps the session's tokens fresh. A
 * request passes through layers: sendText repeats it after presenting the certificate again,
 * sendInSession picks the access token and handles an expired session, sendSignedText resolves the
 * URL and builds the signature, and performSyncRequestText turns the response into text or an
 * error. push, pull and ack sit on top; they check their input before sending and the answer
 * before accepting it. Callers on several threads share one refresh through refreshing_, which
 * mutex_ guards together with closed_, and the refresh releases that mutex before it goes to the
 * network.
 */
#include "sync/http_sync_transport.h"

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <set>

#include "foundation/curl_library.h"
#include "foundation/log.h"
#include "foundation/uuid_v7.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_request_signing.h"

namespace kivo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kPathPrefix = "/v1/";
// Stands in when a failed answer has no JSON object with a string "error", so that an error from
// the server still carries a code.
constexpr std::string_view kFallbackCode = "http_error";

const Log& syncLog() { return Log::of("sync"); }

// A part of the URL as it goes on the wire (not decoded); nullopt when the URL has none.
std::optional<std::string> part(CURLU* url, CURLUPart which) { return curlURLPart(url, which); }

// Keeps query values out of the log: "/v1/sync/pull?after=7" becomes "/v1/sync/pull". Without a
// '?', find gives npos and substr returns the whole path.
std::string withoutQuery(std::string_view path) {
  return std::string(path.substr(0, path.find('?')));
}

bool isSessionExpired(const SyncHTTPError& error) {
  return error.answered(401, "session_expired");
}

// Both ends are allowed: 0 and SyncWire::maxSafeInteger pass, -1 does not.
std::int64_t checkedCursor(std::int64_t value) {
  if (value < 0 || value > SyncWire::maxSafeInteger) throw SyncProtocolError::invalidRevision();
  return value;
}

// Works on the decoded bytes, not the characters, so a well-formed text of another length is
// refused as well.
std::string decodedToken(const std::string& text) {
  std::string bytes = SyncWire::base64URLDecode(text);
  if (bytes.size() != HTTPSyncTransport::kTokenBytes) throw SyncHTTPError::invalidResponse();
  return bytes;
}

}  // namespace

HTTPSyncTransport::HTTPSyncTransport(std::string_view endpoint, Ed25519PrivateKey signingKey,
                                     std::shared_ptr<SyncCredentialStore> credentials,
                                     HttpsClientOptions session, Clock& clock)
    : signingKey_(std::move(signingKey)),
      credentials_(std::move(credentials)),
      clock_(clock),
      session_(std::move(session)) {
  // Parsed in the body, after the members are set up; an invalid endpoint throws here and no
  // transport comes into being. clock_ is a reference, so the clock must outlive the transport.
  SyncServiceEndpoint parsed = SyncServiceEndpoint::parse(endpoint);
  host_ = std::move(parsed.host);
  endpoint_ = std::move(parsed.origin);
}

SyncServiceEndpoint SyncServiceEndpoint::parse(std::string_view endpoint) {
  // The scheme is compared as written: the parser would lower-case it. An empty query or
  // fragment ("https://h/?") counts as one, and so does an empty user ("https://@h").
  if (!endpoint.starts_with("https://") || endpoint.find_first_of("?#") != std::string_view::npos)
    throw SyncHTTPError::invalidEndpoint();
  const std::string_view afterScheme = endpoint.substr(8);
  const std::size_t slash = afterScheme.find('/');
  // Only the text before the first slash is searched, as that is where a user would stand. With no
  // slash, npos makes substr take all of it.
  if (afterScheme.substr(0, slash).find('@') != std::string_view::npos)
    throw SyncHTTPError::invalidEndpoint();
  // The parser shows "https://h" with the path "/": tell the two apart from the text itself.
  if (slash != std::string_view::npos && afterScheme.substr(slash) != "/")
    throw SyncHTTPError::invalidEndpoint();
  // The text checks cover what the parser would normalise away; the parser then refuses malformed
  // hosts and ports, and its parts are checked again below.
  CurlURL url = newCurlURL();
  const std::string text(endpoint);
  if (CurlLibrary::get().url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    throw SyncHTTPError::invalidEndpoint();
  const std::optional<std::string> host = part(url.get(), CURLUPART_HOST);
  const std::optional<std::string> path = part(url.get(), CURLUPART_PATH);
  if (!host || host->empty() || part(url.get(), CURLUPART_USER) ||
      part(url.get(), CURLUPART_PASSWORD) || part(url.get(), CURLUPART_QUERY) ||
      part(url.get(), CURLUPART_FRAGMENT) || (path && !path->empty() && *path != "/"))
    throw SyncHTTPError::invalidEndpoint();
  SyncServiceEndpoint parsed{*host, part(url.get(), CURLUPART_PORT), "https://" + *host};
  if (parsed.port) parsed.origin += ":" + *parsed.port;
  return parsed;
}

HTTPSyncTransport::~HTTPSyncTransport() = default;

// Milliseconds since the clock's epoch, the unit in which token expiry times are compared and
// requests are signed.
std::int64_t HTTPSyncTransport::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
      .count();
}

// ---- Signed requests

std::optional<double> HTTPSyncTransport::retryAfterSeconds(
    const std::optional<std::string>& header) {
  if (!header || header->empty()) return std::nullopt;
  const std::string& text = *header;
  // strtod would skip leading white space; the whole value must be the number.
  if (std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // Made once and kept for the life of the process. A fixed C locale keeps "1.5" readable where
  // the process locale writes decimals with a comma.
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c == static_cast<locale_t>(0)) return std::nullopt;
  char* end = nullptr;
  const double value = ::strtod_l(text.c_str(), &end, c);
  // The number must reach the end of the text: "120" gives 120, while "120s", "12 " and an HTTP
  // date stop early and give nullopt.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // strtod reads "inf", "nan" and negative numbers too; none of them is a delay.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  // "-0" passes the test above, since -0.0 is not less than 0; this turns it into plain zero.
  return value == 0 ? 0.0 : value;
}

json HTTPSyncTransport::sendSigned(std::string_view path, std::string_view method,
                                   std::string_view body, std::string_view bearer,
                                   std::stop_token stop) {
  return parseSyncAnswer(sendSignedText(path, method, body, bearer, stop));
}

std::string HTTPSyncTransport::sendSignedText(std::string_view path, std::string_view method,
                                              std::string_view body, std::string_view bearer,
                                              std::stop_token stop) {
  // A path that starts with "/v1/" is resolved against the origin as an absolute path; a full URL
  // or "//other/..." is refused before it gets to the parser.
  if (!path.starts_with(kPathPrefix)) throw SyncHTTPError::invalidEndpoint();
  const CurlLibrary& curl = CurlLibrary::get();
  CurlURL url = newCurlURL();
  // The second url_set resolves the path against the URL set first, so the base has to go in
  // before it.
  const std::string base = endpoint_ + "/";
  const std::string reference(path);
  if (curl.url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl.url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK)
    throw SyncHTTPError::invalidEndpoint();
  // Checked after resolving, because the bearer token is about to be sent to this host.
  if (part(url.get(), CURLUPART_HOST) != host_ ||
      part(url.get(), CURLUPART_SCHEME) != std::optional<std::string>("https"))
    throw SyncHTTPError::invalidEndpoint();
  // Read back from the parser rather than taken from `path`: the signature must cover the path as
  // it is sent, which can differ from the argument once the parser has resolved it.
  const std::optional<std::string> wirePath = part(url.get(), CURLUPART_PATH);
  const std::optional<std::string> absolute = part(url.get(), CURLUPART_URL);
  if (!wirePath || !absolute) throw SyncHTTPError::invalidEndpoint();
  std::string target = *wirePath;
  if (const std::optional<std::string> query = part(url.get(), CURLUPART_QUERY))
    target += "?" + *query;

  const std::string shownPath = std::string(method) + " " + withoutQuery(target);
  // The function below captures locals by reference. That works because it is called, perhaps
  // twice, before this call returns, and is not kept.
  return performSignedSyncRequestText(
      session_,
      [&] {
        const std::int64_t time = nowMs();
        const std::string nonce = newUUIDv7(clock_.now());
        // The signature binds method, target, time, nonce, bearer and body. The headers below must
        // carry the same time, nonce and bearer, so a change to one of them needs a new signature.
        const std::string signature = SyncWire::base64URLEncode(
            signingKey_.sign(syncSigningString(method, target, time, nonce, bearer, body)));
        HttpsRequest request;
        request.url = *absolute;
        request.method = std::string(method);
        request.headers = {"Authorization: Bearer " + std::string(bearer),
                           "X-Morvelin-Time: " + std::to_string(time),
                           "X-Morvelin-Nonce: " + nonce,
                           "X-Morvelin-Signature: " + signature,
                           syncProtocolHeaderLine(),
                           "Accept: application/json"};
        // A request without a body, such as the GET of pull, declares no content type.
        if (!body.empty()) request.headers.push_back("Content-Type: application/json");
        request.body = std::string(body);
        request.maxResponseBytes = kMaxResponseBytes;
        return request;
      },
      shownPath, stop);
}

std::string performSignedSyncRequestText(HttpsClient& session,
                                         const std::function<HttpsRequest()>& signedRequest,
                                         const std::string& shownPath, std::stop_token stop) {
  HttpsRequest request = signedRequest();
  request.sendOnce = true;
  try {
    return performSyncRequestText(session, request, shownPath, stop);
  } catch (const HttpsError& error) {
    // Only a lost answer leads to a second sending; a timeout, a failed connection or an oversized
    // answer goes straight to the caller.
    if (error.kind() != HttpsError::Kind::answerLost) throw;
  }
  request = signedRequest();
  request.sendOnce = true;
  // Outside the try, so a second lost answer is not retried but passes to the caller.
  return performSyncRequestText(session, request, shownPath, stop);
}

json parseSyncAnswer(const std::string& body) {
  try {
    // An empty body is not JSON either and ends as invalidResponse.
    return json::parse(body);
  } catch (const json::exception&) {
    throw SyncHTTPError::invalidResponse();
  }
}

json performSyncRequest(HttpsClient& session, const HttpsRequest& request,
                        const std::string& shownPath, std::stop_token stop) {
  return parseSyncAnswer(performSyncRequestText(session, request, shownPath, stop));
}

std::string performSyncRequestText(HttpsClient& session, const HttpsRequest& request,
                                   const std::string& shownPath, std::stop_token stop) {
  HttpsResponse response;
  try {
    response = session.perform(request, stop);
  } catch (const HttpsError& error) {
    // The log gets a fixed phrase for each kind of failure, not the error's own text.
    syncLog().notice(shownPath + ": " +
                     (error.kind() == HttpsError::Kind::responseTooLarge ? "answer too large"
                      : error.kind() == HttpsError::Kind::timedOut       ? "timed out"
                      : error.kind() == HttpsError::Kind::answerLost
                          ? "connection closed before the answer"
                          : "connection failed"));
    if (error.kind() == HttpsError::Kind::responseTooLarge)
      throw SyncProtocolError::responseTooLarge();
    throw;
  } catch (const Cancelled&) {
    syncLog().info(shownPath + ": cancelled");
    throw;
  }
  syncLog().info(shownPath + " " + std::to_string(response.status));
  // HTTP statuses begin at 100, so a smaller number means that no real answer came.
  if (response.status < 100) throw SyncHTTPError::invalidResponse();

  // Everything outside 200 to 299 becomes an error below, redirects included.
  if (response.status >= 200 && response.status <= 299) return std::move(response.body);
  std::string code(kFallbackCode);
  std::optional<std::int64_t> serverTime;
  // With exceptions off, bad JSON yields a discarded value that is not an object. An HTML page
  // sent with status 502 thus still gives a server error with 502 and "http_error".
  const json failure = json::parse(response.body, nullptr, false);
  if (failure.is_object()) {
    const auto found = failure.find("error");
    if (found != failure.end() && found->is_string()) code = found->get<std::string>();
    const auto time = failure.find("serverTime");
    // A "serverTime" that is missing, a string or a fraction is left out, and the error is still
    // thrown with its status and code.
    if (time != failure.end() && time->is_number_integer()) serverTime = time->get<std::int64_t>();
  }
  throw SyncHTTPError::server(response.status, std::move(code),
                              HTTPSyncTransport::retryAfterSeconds(response.header("Retry-After")),
                              serverTime);
}

// ---- Credentials and the shared refresh

SyncCredentials HTTPSyncTransport::validCredentials() {
  {
    // Held just for the flag: refresh locks the same mutex, which is not recursive, so it must be
    // free again before the call below.
    std::lock_guard lock(mutex_);
    if (closed_) throw SyncHTTPError::authenticationRequired();
  }
  std::optional<SyncCredentials> stored = credentials_->loadCredentials();
  if (!stored) throw SyncHTTPError::authenticationRequired();
  // The margin counts as expired: at time 1,000,000 a token ending at 1,030,000 is refreshed, and
  // one ending at 1,030,001 is used as it is.
  if (nowMs() + kRefreshMarginMs >= stored->accessExpiresAt) return refresh(*stored);
  return *stored;
}

// The first caller publishes a future, does the work on its own thread and fills it in; callers
// that arrive meanwhile wait on that future and get the same credentials or the same exception.
SyncCredentials HTTPSyncTransport::refresh(const SyncCredentials& current) {
  std::unique_lock lock(mutex_);
  if (refreshing_) {
    std::shared_future<SyncCredentials> running = *refreshing_;
    // Released before waiting: the running refresh needs this mutex to save its result, so waiting
    // with it held would deadlock.
    lock.unlock();
    return running.get();
  }
  // A refresh that ended after `current` was read renewed it already: its tokens serve, and a
  // second refresh would spend the token the first one was answered for.
  if (std::optional<SyncCredentials> stored = credentials_->loadCredentials();
      stored && stored->refreshToken != current.refreshToken)
    return *stored;
  // A refresh token that ends at this very millisecond counts as spent, and the caller must sign
  // in again without a request being made.
  if (current.refreshExpiresAt <= nowMs()) throw SyncHTTPError::authenticationRequired();
  std::promise<SyncCredentials> outcome;
  std::shared_future<SyncCredentials> shared = outcome.get_future().share();
  // Published under the same lock as the test of refreshing_, so two callers cannot both start a
  // refresh.
  refreshing_ = shared;
  lock.unlock();
  // Runs on this thread but is not this caller's: only close stops it.
  try {
    outcome.set_value(performRefresh(current, closing_.get_token()));
  } catch (...) {
    // The exception has to go into the promise. If it escaped here, refreshing_ would stay set and
    // later callers would get a broken promise.
    outcome.set_exception(std::current_exception());
  }
  lock.lock();
  // Cleared only after the outcome is set. A caller that comes in between gets the finished
  // future; a later one finds the new refresh token in the store, or starts again after a failure.
  refreshing_.reset();
  lock.unlock();
  // Returns the credentials, or rethrows the stored exception for this caller as for those that
  // waited.
  return shared.get();
}

SyncCredentials HTTPSyncTransport::performRefresh(const SyncCredentials& current,
                                                  std::stop_token stop) {
  const std::string body = ordered_json{{"refreshToken", current.refreshToken}}.dump();
  // Goes directly to sendSigned with the refresh token as bearer. The send layers above it would
  // ask for valid credentials first and could end up waiting for this same refresh.
  const json tokens = sendSigned("/v1/auth/refresh", "POST", body, current.refreshToken, stop);
  SyncCredentials renewed = renewedCredentials(tokens, current, nowMs());
  // Under the lock, so that a close either comes first and nothing is saved, or waits for it.
  std::lock_guard lock(mutex_);
  // Cancelled travels through the promise, so callers waiting for the refresh see it too.
  if (closed_ || stop.stop_requested()) throw Cancelled();
  credentials_->saveCredentials(renewed);
  return renewed;
}

SyncCredentials HTTPSyncTransport::renewedCredentials(const json& tokens,
                                                      const SyncCredentials& current,
                                                      std::int64_t now) {
  // Starts from a copy, so whatever the answer does not replace, such as account and device, stays
  // as it was.
  SyncCredentials renewed = current;
  try {
    const SyncJSONObject o(tokens);
    renewed.accessToken = o.text("accessToken");
    renewed.refreshToken = o.text("refreshToken");
    renewed.accessExpiresAt = o.integer("accessExpiresAt");
    renewed.refreshExpiresAt = o.integer("refreshExpiresAt");
  } catch (const SyncDecodingError&) {
    throw SyncHTTPError::invalidResponse();
  }
  // The decoded bytes are dropped; the call is made for its checks, which throw. They run before
  // performRefresh saves anything, so a bad answer leaves the stored tokens in place.
  decodedToken(renewed.accessToken);
  decodedToken(renewed.refreshToken);
  // Both comparisons are strict: with now at 100, expiries of 200 and 300 pass, while 100 and 300
  // or 200 and 200 are refused.
  if (!(now < renewed.accessExpiresAt && renewed.accessExpiresAt < renewed.refreshExpiresAt))
    throw SyncHTTPError::invalidResponse();
  return renewed;
}

json HTTPSyncTransport::send(std::string_view path, std::string_view method, std::string_view body,
                             std::stop_token stop) {
  return parseSyncAnswer(sendText(path, method, body, stop));
}

std::string HTTPSyncTransport::sendText(std::string_view path, std::string_view method,
                                        std::string_view body, std::stop_token stop) {
  try {
    return sendInSession(path, method, body, stop);
  } catch (const SyncHTTPError& error) {
    // The service no longer holds this device's certificate (a database restored from before
    // it, say): it is presented again, and the request repeated once.
    if (!error.answered(403, "account_key_required") || !presentCertificateAgain(stop)) throw;
  }
  // Outside the try, so a second "account_key_required" goes to the caller instead of starting
  // another round.
  return sendInSession(path, method, body, stop);
}

std::string HTTPSyncTransport::sendInSession(std::string_view path, std::string_view method,
                                             std::string_view body, std::stop_token stop) {
  // Kept as a snapshot: after a refusal its access token is compared with the stored one to tell
  // whether somebody else has renewed the session.
  const SyncCredentials first = validCredentials();
  try {
    return sendSignedText(path, method, body, first.accessToken, stop);
  } catch (const SyncHTTPError& error) {
    // Only 401 with "session_expired" leads to a renewal; other refusals, a 401 with another code
    // among them, pass through.
    if (!isSessionExpired(error)) throw;
  }
  std::string token;
  // Another request may have renewed the session meanwhile: then its token is used as it is.
  if (std::optional<SyncCredentials> stored = credentials_->loadCredentials();
      stored && stored->accessToken != first.accessToken)
    token = stored->accessToken;
  else
    token = refresh(first).accessToken;
  // Sent with the renewed token, and its errors are final here, "session_expired" included.
  return sendSignedText(path, method, body, token, stop);
}

void HTTPSyncTransport::close() noexcept {
  std::optional<std::shared_future<SyncCredentials>> pending;
  {
    // The flag is set and the running refresh picked up in one step, so a refresh that has not
    // saved yet will find closed_ set when it takes the lock.
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending = refreshing_;
  }
  // Both cancellations come before the wait, which would otherwise last as long as the refresh's
  // request does.
  closing_.request_stop();
  session_.invalidateAndCancel();
  // Waits without the mutex, which the refresh still needs. wait, unlike get, does not rethrow the
  // refresh's exception, which would end the process in a noexcept function.
  if (pending) pending->wait();
}

// ---- Push, pull and acknowledge

void HTTPSyncTransport::checkPushAnswer(const std::vector<SyncMutation>& sent,
                                        const SyncPushResult& answer) {
  // Must come first, since the loop uses one index for both lists.
  if (answer.results.size() != sent.size()) throw SyncHTTPError::invalidResponse();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const SyncMutationResult& result = answer.results[i];
    // Results are matched by position: the same ids in another order are refused.
    if (result.mutationId != sent[i].mutationId) throw SyncHTTPError::invalidResponse();
    // An accepted result must return the entity with exactly the mutation that was sent; for other
    // statuses only the id is checked.
    if (result.status == SyncMutationResult::Status::accepted &&
        (!result.entity || result.entity->mutation != sent[i]))
      throw SyncHTTPError::invalidResponse();
  }
}

void HTTPSyncTransport::checkPullPage(std::int64_t after, const SyncPullResult& page) {
  // A page that promises more but holds no changes is refused, because a caller repeating the pull
  // from its cursor would make no progress.
  if (page.cursor < after || page.cursor > SyncWire::maxSafeInteger ||
      page.changes.size() > kMaxChangesPerPage || (page.hasMore && page.changes.empty()))
    throw SyncHTTPError::invalidResponse();
  std::int64_t previous = after;
  for (const SyncEntity& change : page.changes) {
    // Sequences must rise strictly but may have gaps: after 10, the changes 11 and 13 are fine,
    // while 10 or a repeated 11 is not.
    if (change.sequence <= previous || change.sequence > page.cursor)
      throw SyncHTTPError::invalidResponse();
    previous = change.sequence;
  }
  // The cursor must be the last change's sequence: 13 in that example, not 14. An empty page must
  // return `after` itself, as `previous` has not moved.
  if (page.cursor != previous) throw SyncHTTPError::invalidResponse();
}

SyncPushResult HTTPSyncTransport::push(const std::vector<SyncMutation>& mutations,
                                       std::stop_token stop) {
  // Runs the three stages at once: readyPush checks and encodes, the function it returns sends,
  // and the function that one returns decodes and checks the answer.
  return pushAnswer(mutations, stop)();
}

SyncTransport::PushAnswer HTTPSyncTransport::pushAnswer(const std::vector<SyncMutation>& mutations,
                                                        std::stop_token stop) {
  return readyPush(mutations)(stop);
}

SyncTransport::ReadyPush HTTPSyncTransport::readyPush(const std::vector<SyncMutation>& mutations) {
  if (mutations.empty() || mutations.size() > kMaxMutationsPerPush)
    throw SyncProtocolError::invalidPayload("a push holds 1 to 100 mutations");
  // Holds views into `mutations`, which stays unchanged while the set is in use, so no id is
  // copied.
  std::set<std::string_view> ids;
  for (const SyncMutation& mutation : mutations)
    if (!ids.insert(mutation.mutationId).second)
      throw SyncProtocolError::invalidPayload("a mutation id is repeated in the push");
  for (const SyncMutation& mutation : mutations) SyncMutation::validate(mutation);
  // Shared and constant, so copies of the returned function use one encoded body, and each call
  // sends the same bytes.
  auto body = std::make_shared<const std::string>(SyncPushText::bodyOf(mutations));
  if (body->size() > kMaxPushBodyBytes) throw SyncProtocolError::responseTooLarge();
  // Signed as it is sent: the signature's time is the request's.
  return [this, body, sent = mutations](std::stop_token stop) -> PushAnswer {
    // Uses the transport through `this`, so it must still exist when this function is called. The
    // inner function holds only the text and the mutations sent, and can run after the transport
    // is gone.
    auto text = std::make_shared<std::string>(sendText("/v1/sync/push", "POST", *body, stop));
    return [text, sent] {
      SyncPushResult answer = decodeAnswerText<SyncPushResult>(*text);
      checkPushAnswer(sent, answer);
      return answer;
    };
  };
}

SyncPullResult HTTPSyncTransport::pull(std::int64_t after, std::stop_token stop) {
  // Checked before the value goes into the URL, so a bad cursor fails without a request.
  checkedCursor(after);
  SyncPullResult page = decodeAnswerText<SyncPullResult>(
      sendText("/v1/sync/pull?after=" + std::to_string(after), "GET", "", stop));
  // The page is returned only once it fits `after`, so a caller can take page.cursor as the start
  // of its next pull.
  checkPullPage(after, page);
  return page;
}

void HTTPSyncTransport::ack(std::int64_t cursor, std::stop_token stop) {
  checkedCursor(cursor);
  const std::string body = ordered_json{{"cursor", cursor}}.dump();
  const json answer = send("/v1/sync/ack", "POST", body, stop);
  bool ok = false;
  try {
    // A missing or mistyped "ok" raises a decoding error and a false one fails the test below;
    // both end as invalidResponse.
    ok = SyncJSONObject(answer).boolean("ok");
  } catch (const SyncDecodingError&) {
    throw SyncHTTPError::invalidResponse();
  }
  if (!ok) throw SyncHTTPError::invalidResponse();
}

}  // namespace kivo
