#include "clouddb/cloud_error_policy.h"

#include <chrono>
#include <random>

#include "clouddb/cloud_record_codec.h"
#include "foundation/error_type_name.h"

namespace kivo {

namespace {

CloudErrorClass unauthenticatedFor(const std::optional<CloudAccountState>& account) {
  if (account && account->kind == CloudAccountState::Kind::noAccount)
    return CloudErrorClass::of(CloudErrorClass::Kind::signedOut);
  if (account && account->kind == CloudAccountState::Kind::restricted)
    return CloudErrorClass::of(CloudErrorClass::Kind::restricted);
  return CloudErrorClass::of(CloudErrorClass::Kind::unauthenticated);
}

bool isOfflineCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

double uniformJitter() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.8, 1.2)(engine);
}

}  // namespace

CurlError::CurlError(CURLcode code)
    : Error("The connection failed (libcurl error " + std::to_string(static_cast<int>(code)) +
            ")."),
      code_(code) {}

CloudPolicyError CloudPolicyError::quarantined(std::int64_t count) {
  return {Kind::quarantined, count, std::to_string(count) + " shared-folder records were set aside."};
}

CloudPolicyError CloudPolicyError::of(Kind kind) {
  if (kind == Kind::quarantined) return quarantined(0);
  if (kind == Kind::unsupportedRecordVersion)
    return {kind, 0, "A shared-folder record comes from a newer version of Kivo Notes."};
  return {kind, 0, "A downloaded attachment does not match what was uploaded."};
}

CloudErrorPolicy::CloudErrorPolicy(Now now, Jitter jitter)
    : now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })),
      jitter_(jitter ? std::move(jitter) : Jitter(uniformJitter)) {}

CloudErrorClass CloudErrorPolicy::classify(const std::exception& error,
                                           const std::optional<CloudAccountState>& account) {
  using Kind = CloudErrorClass::Kind;
  if (const auto* sync = dynamic_cast<const CloudSyncError*>(&error)) {
    switch (sync->kind()) {
      case CloudSyncError::Kind::failed:
        return CloudErrorClass::failed(sync->code());
      case CloudSyncError::Kind::offline:
        return CloudErrorClass::of(Kind::offline);
      case CloudSyncError::Kind::unauthenticated:
        return unauthenticatedFor(account);
      case CloudSyncError::Kind::quotaExceeded:
        return CloudErrorClass::of(Kind::quotaFull);
      case CloudSyncError::Kind::limitExceeded:
        return CloudErrorClass::failed("limitExceeded");
      case CloudSyncError::Kind::zoneNotFound:
        return CloudErrorClass::zoneRemoved(ZoneRemoval::deleted);
      case CloudSyncError::Kind::fenced:
        return CloudErrorClass::of(Kind::fenced);
    }
  }
  if (const auto* policy = dynamic_cast<const CloudPolicyError*>(&error)) {
    switch (policy->kind()) {
      case CloudPolicyError::Kind::quarantined:
        return CloudErrorClass::itemsUnreadable(policy->count() < 1 ? 1 : policy->count());
      case CloudPolicyError::Kind::unsupportedRecordVersion:
        return CloudErrorClass::of(Kind::needsAppUpdate);
      case CloudPolicyError::Kind::corruptAttachment:
        return CloudErrorClass::itemsUnreadable(1);
    }
  }
  if (const auto* rejection = dynamic_cast<const CloudRecordRejection*>(&error)) {
    if (rejection->reason().kind == CloudRecordRejection::Reason::Kind::version)
      return CloudErrorClass::of(Kind::needsAppUpdate);
    return CloudErrorClass::itemsUnreadable(1);
  }
  if (const auto* curl = dynamic_cast<const CurlError*>(&error)) {
    if (isOfflineCode(curl->code())) return CloudErrorClass::of(Kind::offline);
    return CloudErrorClass::failed("network");
  }
  return CloudErrorClass::failed(errorTypeName(error));
}

std::optional<CloudErrorClass> CloudErrorPolicy::classifyOutcome(
    const CloudSaveOutcome& outcome, const std::optional<CloudAccountState>& account) {
  using Kind = CloudErrorClass::Kind;
  switch (outcome.kind()) {
    case CloudSaveOutcome::Kind::saved:
    case CloudSaveOutcome::Kind::serverRecordChanged:
    case CloudSaveOutcome::Kind::unknownItem:
      return std::nullopt;
    case CloudSaveOutcome::Kind::failed:
      return CloudErrorClass::failed(outcome.code());
    case CloudSaveOutcome::Kind::quotaExceeded:
      return CloudErrorClass::of(Kind::quotaFull);
    case CloudSaveOutcome::Kind::limitExceeded:
      return CloudErrorClass::failed("limitExceeded");
    case CloudSaveOutcome::Kind::zoneNotFound:
      return CloudErrorClass::zoneRemoved(ZoneRemoval::deleted);
    case CloudSaveOutcome::Kind::unauthenticated:
      return unauthenticatedFor(account);
    case CloudSaveOutcome::Kind::offline:
      return CloudErrorClass::of(Kind::offline);
    case CloudSaveOutcome::Kind::fenced:
      break;
  }
  return CloudErrorClass::of(Kind::fenced);
}

std::optional<CloudErrorClass> CloudErrorPolicy::classifyEvent(const CloudGatewayEvent& event) {
  if (event.kind != CloudGatewayEvent::Kind::zoneRemoved) return std::nullopt;
  return CloudErrorClass::zoneRemoved(event.removal);
}

CloudErrorDecision CloudErrorPolicy::decision(const CloudErrorClass& errorClass) {
  using Kind = CloudErrorClass::Kind;
  using State = CloudSyncState::Kind;
  using Retry = CloudErrorDecision::Retry;
  switch (errorClass.kind) {
    case Kind::zoneRemoved:
      return {CloudSyncState::zoneRemoved(errorClass.reason), Retry::none(), true, true};
    case Kind::itemsUnreadable:
      return {CloudSyncState::itemsUnreadable(errorClass.count), Retry::none(), false, false};
    case Kind::failed:
      return {CloudSyncState::failed(errorClass.failureKind), Retry::after(nextDelay()), false,
              false};
    case Kind::quotaFull:
      return {CloudSyncState::of(State::quotaFull), Retry::onForegroundOrEvery(quotaRetryInterval),
              true, false};
    case Kind::offline: {
      const double delay = nextDelay();
      const auto retryAt = now_() + std::chrono::duration_cast<Timestamp::duration>(
                                        std::chrono::duration<double>(delay));
      return {CloudSyncState::offline(retryAt), Retry::after(delay), false, false};
    }
    case Kind::unauthenticated:
      return {CloudSyncState::of(State::waitingForICloud), Retry::after(nextDelay()), false, false};
    case Kind::signedOut:
      return {CloudSyncState::of(State::signedOutOfICloud), Retry::none(), true, true};
    case Kind::restricted:
      return {CloudSyncState::of(State::restricted), Retry::none(), true, true};
    case Kind::needsAppUpdate:
      return {CloudSyncState::of(State::needsAppUpdate), Retry::none(), false, false};
    case Kind::fenced:
      break;
  }
  return {CloudSyncState::of(State::paused), Retry::none(), true, true};
}

CloudErrorDecision CloudErrorPolicy::decide(const std::exception& error,
                                            const std::optional<CloudAccountState>& account) {
  return decision(classify(error, account));
}

std::optional<CloudErrorDecision> CloudErrorPolicy::decideOutcome(
    const CloudSaveOutcome& outcome, const std::optional<CloudAccountState>& account) {
  std::optional<CloudErrorClass> errorClass = classifyOutcome(outcome, account);
  if (!errorClass) return std::nullopt;
  return decision(*errorClass);
}

double CloudErrorPolicy::nextDelay() {
  // The shared schedule without a server floor is exactly this policy's step.
  return schedule.nextDelay(std::nullopt, jitter_());
}

}  // namespace kivo
