// Input: a selector byte, then the body of an answer of the sync service's account routes: the
// key bundle, the device list, the pending transfer requests, a started transfer, its challenge
// and its package, a sign-in flow, the credentials of a code exchange and a recovery challenge.
// Each is read with the checks of the request that receives it, for the seeds' account, device
// and time: it ends as its record or as invalidResponse (the wire rules', the keys' and the
// transfer window's errors where the request lets them through). What is accepted keeps the
// promises its readers rely on and encodes back to itself.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "crypto/crypto_error.h"
#include "crypto/curve25519.h"
#include "foundation/clock.h"
#include "foundation/timestamp.h"
#include "fuzz_check.h"
#include "sync/account_key_error.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_enrollment.h"

namespace {

using namespace kivo;

// The seeds' time, account, device and keys.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr const char* kAccount = "acct-1";
constexpr const char* kDevice = "device-1";
const std::string kRecipientKey(32, '\x11');
const std::string kTransferID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

Timestamp now() { return timestampFromMilliseconds(kNow); }

class HeldCredentials final : public SyncCredentialStore {
 public:
  std::optional<SyncCredentials> loadCredentials() override { return std::nullopt; }
  void saveCredentials(const SyncCredentials&) override {}
};

SyncEnrollment& enrollment() {
  static ManualClock clock(now());
  static SyncEnrollment* made = new SyncEnrollment(
      "https://sync.kivo.test", kDevice, Ed25519PrivateKey(SymmetricKey(std::string(32, '\x07'))),
      kRecipientKey, std::make_shared<HeldCredentials>(), {}, clock);
  return *made;
}

const SyncTransferInvitation& invitation() {
  static const SyncTransferInvitation made{1, kAccount, kTransferID,
                                           SyncWire::base64URLEncode(kRecipientKey),
                                           kNow + AccountKeys::kTransferLifetimeMilliseconds};
  return made;
}

// What an accepted answer must stand: no error at all.
template <class Check>
void mustHold(Check&& check) {
  try {
    check();
  } catch (...) {
    fuzz::check(false);
  }
}

void checkAnswer(std::uint8_t selector, const nlohmann::json& answer) {
  using T = HTTPSyncTransport;
  switch (selector % 9) {
    case 0: {
      const AccountKeyEnvelope envelope = T::readKeyBundle(answer).envelope;
      mustHold([&] { envelope.validate(); });
      fuzz::check(AccountKeyEnvelope::fromJSON(envelope.toJSON()) == envelope);
      return;
    }
    case 1: {
      const auto devices = T::readDevices(answer);
      std::set<std::string> ids;
      for (const SyncDeviceInfo& device : devices) {
        fuzz::check(ids.insert(device.id).second && device.createdAt >= 0);
        try {
          device.decryptName(kAccount, SymmetricKey(std::string(32, '\x60')));
        } catch (const SyncProtocolError&) {
        } catch (const CryptoError&) {
        }
      }
      fuzz::check(devices.size() <= 1000);
      return;
    }
    case 2: {
      const SyncCredentials credentials{kAccount, kDevice, "a", "r", kNow, kNow + 1};
      for (const auto& request : T::readPendingTransfers(answer, credentials, kNow)) {
        fuzz::check(request.accountId == kAccount && request.deviceID != kDevice);
        // What the list offers, the pairing sheet can show.
        mustHold([&] { request.invitation().validate(now()); });
        fuzz::check(SyncPendingTransferRequest::fromJSON(request.toJSON()) == request);
      }
      return;
    }
    case 3: {
      const SyncTransferInvitation started =
          T::readInvitation(answer, SyncWire::base64URLEncode(kRecipientKey), now());
      const std::string origin = "https://sync.kivo.test";
      mustHold([&] {
        fuzz::check(SyncTransferInvitation::parse(started.pairingCode(origin, now()), origin,
                                                  now()) == started);
      });
      return;
    }
    case 4: {
      const auto challenge = T::readTransferChallenge(answer, invitation(), now());
      fuzz::check(AccountKeys::TransferChallenge::fromJSON(challenge.toJSON()) == challenge);
      return;
    }
    case 5: {
      const auto package = T::readTransferPackage(answer, invitation(), now());
      fuzz::check(AccountKeys::Transfer::fromJSON(package.toJSON()) == package);
      fuzz::check(package.challenge().expiresAt <= invitation().expiresAt);
      return;
    }
    case 6: {
      SyncAuthFlow flow;
      try {
        flow = SyncAuthFlow::fromJSON(answer);
      } catch (const SyncDecodingError&) {
        return;
      }
      enrollment().checkFlow(flow);
      fuzz::check(flow.url == "https://sync.kivo.test/auth?flow=" + flow.flowId);
      return;
    }
    case 7: {
      const SyncCredentials credentials = enrollment().exchangedCredentials(answer, kAccount);
      fuzz::check(credentials.deviceId == kDevice && credentials.accountId == kAccount);
      fuzz::check(SyncCredentials::fromJSON(credentials.toJSON()) == credentials);
      return;
    }
    default: {
      const auto challenge = enrollment().recoveryChallenge(answer);
      fuzz::check(challenge.message ==
                  SyncEnrollment::recoveryMessage(challenge.accountId, challenge.flowId,
                                                  challenge.challenge, enrollment().device()));
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;
  try {
    checkAnswer(data[0], answer);
  } catch (const SyncHTTPError& e) {
    fuzz::check(e.kind() == SyncHTTPError::Kind::invalidResponse);
  } catch (const SyncProtocolError&) {
  } catch (const AccountKeyError& e) {
    fuzz::check(e.kind() == AccountKeyError::Kind::invalidEnvelope ||
                e.kind() == AccountKeyError::Kind::expiredTransfer);
  }
  return 0;
}
