#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/storage/pg_connection.h"

namespace kivo {

// A sign-in, registration or recovery that a device began.
struct SignInFlow {
  std::string id;
  std::string kind;  // "register", "login" or "recovery"
  std::string accountId;
  std::string device;  // the `Device` record as JSON
  std::int64_t expiresAt = 0;
  std::optional<std::string> codeDigest;  // once the passkey or the recovery proof passed
  std::string challenge;
  std::optional<std::string> message;  // the recovery message
  bool provisioned = false;            // begun with the installation's setup code
  // The device whose one-time code turned this sign-in into a passkey's registration.
  std::optional<std::string> codeDevice;
  // The passkey the ceremony used or made, which the device then signed in with.
  std::optional<std::string> passkeyId;
};

// A one-time code that lets another computer's browser add a passkey of its own to an account:
// the code's first group names it, the digest checks the whole.
struct PasskeyCode {
  std::string tag;
  std::string accountId;
  std::string codeDigest;
  std::int64_t expiresAt = 0;
  int tries = 0;
  std::optional<std::string> deviceId;  // the device that made it
};

// A passkey's public key as kept: what checks its next signature.
struct StoredPasskey {
  std::string accountId;
  std::string credentialId;
  int algorithm = 0;  // COSE
  std::string publicKey;
  std::uint32_t signCount = 0;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> lastUsed;
  // The device whose one-time code let another computer's browser make it.
  std::optional<std::string> codeDevice;
  // The device whose sign-in registered it.
  std::optional<std::string> madeOn;
};

// The rows of sign-in, read and written in the caller's transaction.
class SignInRows {
 public:
  explicit SignInRows(PgTransaction& transaction) : tx_(transaction) {}

  // The installation's row, locked until the transaction ends: registrations are serialized,
  // so that "the first account" is one. False when no installation was made.
  bool lockInstallation();
  // The digest of the setup code, none before the installation is made.
  std::optional<std::string> setupDigest();
  // Makes the installation with a setup code no one was shown, given as its digest (only
  // digests of setup codes are kept); false when it exists already.
  bool createInstallation(const std::string& setupDigest, std::int64_t now);
  // The digest of a new setup code in place of the last, about to be shown.
  void renewSetupCode(const std::string& setupDigest, std::int64_t now);
  // Whether no setup code was shown yet: the one made with the installation was not.
  bool setupCodeUnshown();

  std::int64_t accountCount();
  // The account whose recovery key has this locator (as its digest); else, for a key stored
  // before locators were kept, the installation's only account when it has no locator.
  std::optional<std::string> accountOfRecovery(const std::string& locatorDigest);

  void createFlow(const SignInFlow& flow);
  std::optional<SignInFlow> flow(const std::string& id);
  // Locked, so that a code is exchanged once however many processes are handed it.
  std::optional<SignInFlow> flowByCode(const std::string& codeDigest);
  void setFlowCode(const std::string& id, const std::string& codeDigest);
  // A sign-in's account and passkey, once its ceremony named them.
  void setFlowPasskey(const std::string& id, const std::string& accountId,
                      const std::string& credentialId);
  void deleteFlow(const std::string& id);

  // The account's codes, and every code that has ended, go (a new one replaces them).
  void dropPasskeyCodes(const std::string& accountId, std::int64_t now);
  void insertPasskeyCode(const PasskeyCode& code);
  // Locked, so that a code is used once.
  std::optional<PasskeyCode> passkeyCode(const std::string& tag);
  void countPasskeyCodeTry(const std::string& tag);
  void deletePasskeyCode(const std::string& tag);
  // A sign-in that a code turned into the registration of a passkey for its account, which
  // then goes with the device that made the code.
  void makeFlowRegistration(const std::string& id, const PasskeyCode& code);

  void insertPasskey(const StoredPasskey& passkey);
  std::optional<StoredPasskey> passkey(const std::string& credentialId);
  std::vector<std::string> passkeyIds(const std::string& accountId);
  void usePasskey(const std::string& credentialId, std::uint32_t signCount, std::int64_t now);
  // The passkey the device signed in with last; none after a recovery.
  void setDevicePasskey(const std::string& accountId, const std::string& deviceId,
                        const std::optional<std::string>& credentialId);
  std::optional<std::string> devicePasskey(const std::string& accountId,
                                           const std::string& deviceId);

 private:
  PgTransaction& tx_;
};

}  // namespace kivo
