#include "sync/keyring_sync_store.h"

#include <chrono>
#include <set>

#include "crypto/symmetric_key.h"
#include "foundation/base64.h"
#include "foundation/uuid_v7.h"
#include "sync/account_key_error.h"
#include "sync/recovery_key.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::json;

nlohmann::json PendingRecoveryRotation::toJSON() const {
  return json{{"previousEnvelope", previousEnvelope.toJSON()},
              {"envelope", envelope.toJSON()},
              {"parentRevision", parentRevision},
              {"words", words},
              {"confirmed", confirmed}};
}

PendingRecoveryRotation PendingRecoveryRotation::fromJSON(const nlohmann::json& value) {
  const SyncJSONObject o(value);
  return {AccountKeyEnvelope::fromJSON(o.required("previousEnvelope")),
          AccountKeyEnvelope::fromJSON(o.required("envelope")), o.integer("parentRevision"),
          o.text("words"), o.boolean("confirmed")};
}

nlohmann::json PendingSyncTransfer::toJSON() const {
  return json{{"transferID", transferID},
              {"verificationWords", verificationWords},
              {"expiresAt", expiresAt}};
}

PendingSyncTransfer PendingSyncTransfer::fromJSON(const nlohmann::json& value) {
  const SyncJSONObject o(value);
  return {o.text("transferID"), o.text("verificationWords"), o.integer("expiresAt")};
}

namespace {

constexpr std::size_t kRawKeyBytes = 32;
constexpr std::size_t kVerificationWordCount = 6;

struct SavedAccount {
  AccountKeyEnvelope envelope;
  std::string wrappedMasterKey;
  std::optional<std::string> pendingRecoveryWords;
  std::optional<PendingSyncTransfer> pendingTransfer;
};

std::string rawKey(const SyncJSONObject& o, std::string_view key) {
  std::optional<std::string> bytes = base64Decode(o.text(key));
  if (!bytes || bytes->size() != kRawKeyBytes) {
    if (bytes) wipe(*bytes);
    throw SyncKeyringError::invalidState();
  }
  return std::move(*bytes);
}

// Envelopes compare by their six fields: the record is exactly those.
// The same sealed keys, signed or not, for whichever revision: signing an envelope again keeps
// what belongs to it.
bool sameEnvelope(AccountKeyEnvelope a, AccountKeyEnvelope b) {
  for (AccountKeyEnvelope* e : {&a, &b}) {
    e->accountPublicKey.reset();
    e->signature.reset();
    e->parentRevision.reset();
    e->recoveryLocatorDigest.reset();
  }
  return a == b;
}

}  // namespace

struct KeyringSyncStore::State {
  std::int64_t version = kCurrentVersion;
  std::string deviceID;
  std::string signingKey;   // Ed25519 seed
  std::string transferKey;  // X25519 scalar
  std::string wrappingKey;  // AES-256 key of the wrapped master key
  std::optional<SyncCredentials> credentials;
  std::optional<SavedAccount> account;
  std::optional<PendingRecoveryRotation> rotation;

  State() = default;
  State(const State&) = default;
  State(State&&) = default;
  State& operator=(const State&) = default;
  State& operator=(State&&) = default;
  ~State() {
    wipe(signingKey);
    wipe(transferKey);
    wipe(wrappingKey);
  }

  SymmetricKey wrapping() const { return SymmetricKey(wrappingKey); }

  std::string encode() const {
    json out{{"version", version},
             {"deviceID", deviceID},
             {"signingKey", base64Encode(signingKey)},
             {"transferKey", base64Encode(transferKey)},
             {"wrappingKey", base64Encode(wrappingKey)}};
    if (credentials) out["credentials"] = credentials->toJSON();
    if (account) {
      json saved{{"envelope", account->envelope.toJSON()},
                 {"wrappedMasterKey", account->wrappedMasterKey}};
      if (account->pendingRecoveryWords)
        saved["pendingRecoveryWords"] = *account->pendingRecoveryWords;
      if (account->pendingTransfer) saved["pendingTransfer"] = account->pendingTransfer->toJSON();
      out["account"] = std::move(saved);
    }
    if (rotation) out["rotation"] = rotation->toJSON();
    std::string text = out.dump();
    // The JSON values held copies of the keys: overwrite them before they are freed.
    for (const char* key : {"signingKey", "transferKey", "wrappingKey"})
      wipe(out[key].get_ref<std::string&>());
    return text;
  }

  static State decode(std::string_view text) {
    State state;
    try {
      const json value = json::parse(text);
      const SyncJSONObject o(value);
      state.version = o.integer("version");
      state.deviceID = o.text("deviceID");
      state.signingKey = rawKey(o, "signingKey");
      state.transferKey = rawKey(o, "transferKey");
      state.wrappingKey = rawKey(o, "wrappingKey");
      if (const json* c = o.optional("credentials"))
        state.credentials = SyncCredentials::fromJSON(*c);
      if (const json* a = o.optional("account")) {
        const SyncJSONObject saved(*a);
        SavedAccount account{AccountKeyEnvelope::fromJSON(saved.required("envelope")),
                             saved.text("wrappedMasterKey"),
                             saved.optionalText("pendingRecoveryWords"), std::nullopt};
        if (const json* p = saved.optional("pendingTransfer"))
          account.pendingTransfer = PendingSyncTransfer::fromJSON(*p);
        state.account = std::move(account);
      }
      if (const json* r = o.optional("rotation"))
        state.rotation = PendingRecoveryRotation::fromJSON(*r);
    } catch (const SyncDecodingError&) {
      throw SyncKeyringError::invalidState();
    } catch (const json::exception&) {
      throw SyncKeyringError::invalidState();
    }
    if (state.version != kCurrentVersion) throw SyncKeyringError::invalidState();
    SyncWire::validateIdentifier(state.deviceID);
    return state;
  }
};

KeyringSyncStore::KeyringSyncStore(std::string nameSpace, std::shared_ptr<SyncKeyring> keychain,
                                   Clock& clock, const ResourceBundle& bundle)
    : namespace_(std::move(nameSpace)),
      keychain_(std::move(keychain)),
      clock_(clock),
      bundle_(bundle) {}

std::int64_t KeyringSyncStore::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
      .count();
}

template <class F>
auto KeyringSyncStore::changing(F&& work) {
  std::lock_guard lock(mutex_);
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    keychain_->exclusively(namespace_, [&] { work(); });
  } else {
    std::optional<R> result;
    keychain_->exclusively(namespace_, [&] { result.emplace(work()); });
    return std::move(*result);
  }
}

// ---- The item

std::optional<KeyringSyncStore::State> KeyringSyncStore::loadState() {
  std::optional<std::string> data = keychain_->find(namespace_);
  if (!data) return std::nullopt;
  WipeOnExit wipeData(*data);
  if (data->size() > kMaxItemBytes) throw SyncKeyringError::invalidState();
  return State::decode(*data);
}

std::int32_t KeyringSyncStore::addState(const State& state) {
  std::string text = state.encode();
  WipeOnExit wipeText(text);
  return keychain_->add(namespace_, text);
}

void KeyringSyncStore::updateState(const State& state) {
  std::string text = state.encode();
  WipeOnExit wipeText(text);
  if (const std::int32_t status = keychain_->update(namespace_, text);
      status != SyncKeyring::kSuccess)
    throw SyncKeyringError::status(status);
}

// ---- Identity and credentials

namespace {

template <class State>
State freshIdentity(Clock& clock) {
  State fresh;
  fresh.deviceID = newUUIDv7(clock.now());
  fresh.signingKey = std::string(SymmetricKey::random().bytes());
  fresh.transferKey = std::string(X25519PrivateKey::generate().rawRepresentation());
  fresh.wrappingKey = std::string(SymmetricKey::random().bytes());
  return fresh;
}

}  // namespace

SyncDeviceIdentity KeyringSyncStore::renewIdentity() {
  State state = changing([&] {
    State fresh = freshIdentity<State>(clock_);
    if (loadState()) {
      updateState(fresh);
    } else if (const std::int32_t status = addState(fresh); status != SyncKeyring::kSuccess) {
      throw SyncKeyringError::status(status);
    }
    return fresh;
  });
  return SyncDeviceIdentity{state.deviceID, Ed25519PrivateKey(SymmetricKey(state.signingKey)),
                            X25519PrivateKey(SymmetricKey(state.transferKey))};
}

SyncDeviceIdentity KeyringSyncStore::identity() {
  State state = changing([&] {
    if (std::optional<State> stored = loadState()) return std::move(*stored);
    State fresh = freshIdentity<State>(clock_);
    const std::int32_t status = addState(fresh);
    if (status == SyncKeyring::kSuccess) return fresh;
    if (status != SyncKeyring::kDuplicateItem) throw SyncKeyringError::status(status);
    // Another writer added its item first: its identity is the device's.
    std::optional<State> theirs = loadState();
    if (!theirs) throw SyncKeyringError::invalidState();
    return std::move(*theirs);
  });
  return SyncDeviceIdentity{state.deviceID, Ed25519PrivateKey(SymmetricKey(state.signingKey)),
                            X25519PrivateKey(SymmetricKey(state.transferKey))};
}

std::optional<SyncCredentials> KeyringSyncStore::credentials() {
  std::lock_guard lock(mutex_);
  std::optional<State> state = loadState();
  if (!state) return std::nullopt;
  return state->credentials;
}

void KeyringSyncStore::saveCredentials(const SyncCredentials& c) {
  changing([&] {
    std::optional<State> state = loadState();
    if (!state) throw SyncKeyringError::invalidState();
    if (c.deviceId != state->deviceID) throw SyncKeyringError::invalidState();
    SyncWire::validateIdentifier(c.accountId);
    if (state->credentials && state->credentials->accountId != c.accountId)
      throw SyncKeyringError::accountMismatch();
    if (state->account && state->account->envelope.accountId != c.accountId)
      throw SyncKeyringError::accountMismatch();
    for (const std::string* token : {&c.accessToken, &c.refreshToken}) {
      std::string bytes = SyncWire::base64URLDecode(*token);
      WipeOnExit wipeBytes(bytes);
      if (bytes.size() != kRawKeyBytes) throw SyncKeyringError::invalidState();
    }
    if (!(c.accessExpiresAt > 0 && c.accessExpiresAt < c.refreshExpiresAt))
      throw SyncKeyringError::invalidState();
    state->credentials = c;
    updateState(*state);
  });
}

// ---- The account

void KeyringSyncStore::saveAccount(const AccountKeys& keys, const AccountKeyEnvelope& envelope,
                                   std::optional<std::string> pendingRecoveryWords) {
  storeAccount(keys, envelope, std::move(pendingRecoveryWords), std::nullopt);
}

void KeyringSyncStore::storeAccount(const AccountKeys& keys, const AccountKeyEnvelope& envelope,
                                    std::optional<std::string> pendingRecoveryWords,
                                    std::optional<PendingSyncTransfer> pendingTransfer) {
  changing([&] {
    storeAccountLocked(keys, envelope, std::move(pendingRecoveryWords), std::move(pendingTransfer));
  });
}

void KeyringSyncStore::storeAccountLocked(const AccountKeys& keys,
                                          const AccountKeyEnvelope& envelope,
                                          std::optional<std::string> pendingRecoveryWords,
                                          std::optional<PendingSyncTransfer> pendingTransfer) {
  std::optional<State> state = loadState();
  if (!state || !state->credentials || state->credentials->accountId != keys.accountID ||
      envelope.accountId != keys.accountID)
    throw SyncKeyringError::accountMismatch();
  if (pendingRecoveryWords) {
    const RecoveryKey recovery = RecoveryKey::fromWords(*pendingRecoveryWords, bundle_);
    if (!(AccountKeys::openEnvelope(envelope, recovery).vaultKey == keys.vaultKey))
      throw SyncKeyringError::invalidState();
  }
  const SymmetricKey wrapping = state->wrapping();
  std::string wrapped = keys.wrapMasterKeyForDevice(state->deviceID, wrapping);
  // Never store a wrapped key that this device could not open again.
  AccountKeys::openDeviceWrappedMasterKey(wrapped, state->deviceID, wrapping, envelope);
  state->account = SavedAccount{envelope, std::move(wrapped), std::move(pendingRecoveryWords),
                                std::move(pendingTransfer)};
  updateState(*state);
}

void KeyringSyncStore::savePendingAccount(const AccountKeys& keys,
                                          const AccountKeyEnvelope& envelope,
                                          const std::string& transferID,
                                          const std::string& verificationWords,
                                          std::int64_t expiresAt) {
  SyncWire::validateIdentifier(transferID);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= verificationWords.size();) {
    const std::size_t space =
        std::min(verificationWords.find(' ', start), verificationWords.size());
    if (space > start)
      pieces.push_back(std::string_view(verificationWords).substr(start, space - start));
    start = space + 1;
  }
  const std::vector<std::string> list = RecoveryKey::wordList(bundle_);
  const std::set<std::string_view> known(list.begin(), list.end());
  const std::int64_t now = nowMs();
  if (pieces.size() != kVerificationWordCount) throw SyncKeyringError::invalidState();
  for (std::string_view piece : pieces)
    if (!known.contains(piece)) throw SyncKeyringError::invalidState();
  if (!(expiresAt > now && expiresAt <= now + AccountKeys::kTransferLifetimeMilliseconds))
    throw SyncKeyringError::invalidState();
  changing([&] {
    if (std::optional<State> state = loadState(); state && state->account) {
      const std::optional<PendingSyncTransfer>& pending = state->account->pendingTransfer;
      if (!pending || pending->transferID != transferID) throw SyncKeyringError::invalidState();
    }
    storeAccountLocked(keys, envelope, std::nullopt,
                       PendingSyncTransfer{transferID, verificationWords, expiresAt});
  });
}

std::optional<StoredSyncAccount> KeyringSyncStore::accountLocked() {
  std::optional<State> state = loadState();
  if (!state || !state->account || state->account->pendingTransfer) return std::nullopt;
  if (!state->credentials || state->credentials->accountId != state->account->envelope.accountId)
    throw SyncKeyringError::accountMismatch();
  AccountKeys keys =
      AccountKeys::openDeviceWrappedMasterKey(state->account->wrappedMasterKey, state->deviceID,
                                              state->wrapping(), state->account->envelope);
  return StoredSyncAccount{std::move(keys), state->account->envelope,
                           state->account->pendingRecoveryWords};
}

std::optional<StoredSyncAccount> KeyringSyncStore::account() {
  std::lock_guard lock(mutex_);
  return accountLocked();
}

std::optional<PendingSyncTransfer> KeyringSyncStore::pendingTransfer() {
  std::lock_guard lock(mutex_);
  std::optional<State> state = loadState();
  if (!state || !state->account) return std::nullopt;
  return state->account->pendingTransfer;
}

void KeyringSyncStore::completePendingTransfer() {
  changing([&] {
    std::optional<State> state = loadState();
    if (!state || !state->account || !state->account->pendingTransfer)
      throw SyncKeyringError::invalidState();
    if (!(nowMs() < state->account->pendingTransfer->expiresAt))
      throw AccountKeyError(AccountKeyError::Kind::expiredTransfer);
    state->account->pendingTransfer.reset();
    updateState(*state);
  });
}

void KeyringSyncStore::discardPendingTransfer() {
  changing([&] {
    std::optional<State> state = loadState();
    if (!state || !state->account || !state->account->pendingTransfer) return;
    state->account.reset();
    updateState(*state);
  });
}

void KeyringSyncStore::clearPendingRecoveryWords() {
  changing([&] {
    std::optional<State> state = loadState();
    if (!state || !state->account) throw SyncKeyringError::invalidState();
    state->account->pendingRecoveryWords.reset();
    updateState(*state);
  });
}

// ---- Recovery-key rotation and envelopes

std::optional<PendingRecoveryRotation> KeyringSyncStore::rotation() {
  std::lock_guard lock(mutex_);
  std::optional<State> state = loadState();
  if (!state) return std::nullopt;
  return state->rotation;
}

void KeyringSyncStore::saveRotation(const PendingRecoveryRotation& r) {
  changing([&] {
    std::optional<State> state = loadState();
    if (!state || !state->account) throw SyncKeyringError::invalidState();
    if (state->rotation) throw SyncKeyringError::invalidState();
    if (!sameEnvelope(r.previousEnvelope, state->account->envelope))
      throw SyncKeyringError::invalidState();
    if (r.confirmed || r.parentRevision <= 0) throw SyncKeyringError::invalidState();
    std::optional<StoredSyncAccount> current = accountLocked();
    if (!current) throw SyncKeyringError::invalidState();
    current->keys.openWithMasterKey(r.envelope);
    const RecoveryKey recovery = RecoveryKey::fromWords(r.words, bundle_);
    if (!(AccountKeys::openEnvelope(r.envelope, recovery).vaultKey == current->keys.vaultKey))
      throw SyncKeyringError::invalidState();
    state->rotation = r;
    updateState(*state);
  });
}

PendingRecoveryRotation KeyringSyncStore::confirmRotation() {
  return changing([&] {
    std::optional<State> state = loadState();
    if (!state || !state->rotation) throw SyncKeyringError::invalidState();
    state->rotation->confirmed = true;
    updateState(*state);
    return *state->rotation;
  });
}

void KeyringSyncStore::clearRotation() {
  changing([&] {
    std::optional<State> state = loadState();
    if (!state) return;
    state->rotation.reset();
    updateState(*state);
  });
}

void KeyringSyncStore::adoptEnvelope(const AccountKeyEnvelope& e) { adopt(e, false); }

void KeyringSyncStore::adoptOwnEnvelope(const AccountKeyEnvelope& e) { adopt(e, true); }

void KeyringSyncStore::adopt(const AccountKeyEnvelope& e, bool own) {
  changing([&] {
    std::optional<State> state = loadState();
    if (!state || !state->account) throw SyncKeyringError::invalidState();
    std::optional<StoredSyncAccount> current = accountLocked();
    if (!current) throw SyncKeyringError::invalidState();
    const AccountKeys keys = current->keys.openWithMasterKey(e);
    // The kept envelope is the newest this device verified: one signed for an earlier revision
    // is an old one handed out again, which could bring back a recovery key replaced since.
    if (!own && e.revision() < state->account->envelope.revision())
      throw AccountKeyError(AccountKeyError::Kind::staleEnvelope);
    std::string wrapped = keys.wrapMasterKeyForDevice(state->deviceID, state->wrapping());
    std::optional<std::string> words;
    if (sameEnvelope(e, state->account->envelope)) words = state->account->pendingRecoveryWords;
    state->account = SavedAccount{e, std::move(wrapped), std::move(words), std::nullopt};
    if (state->rotation && sameEnvelope(state->rotation->envelope, e)) state->rotation.reset();
    updateState(*state);
  });
}

void KeyringSyncStore::clearAccount() {
  changing([&] {
    std::optional<State> state = loadState();
    if (!state) return;
    state->credentials.reset();
    state->account.reset();
    state->rotation.reset();
    updateState(*state);
  });
}

}  // namespace kivo
