#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/storage/pg_connection.h"

namespace kivo {

// A device's last-seen time is kept to this: most requests write nothing durable for it.
inline constexpr std::int64_t kLastSeenMilliseconds = 60'000;

// A passkey as the administrator sees it: no key, only where it came from.
struct PasskeyListing {
  std::string credentialId;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> lastUsed;
  // The device whose one-time code let another computer's browser make it; none for a passkey
  // made at registration.
  std::optional<std::string> deviceId;
  // The device whose sign-in registered it; none for one made before that was kept.
  std::optional<std::string> madeOn;
};

struct StoredDevice {
  std::string id;
  std::string signingKey;
  std::string transferKey;
  std::string encryptedName;
  std::int64_t createdAt = 0;
  std::int64_t lastSeen = 0;
  std::optional<std::int64_t> revokedAt;
  std::int64_t ackCursor = 0;
  // Its certificate verified against the account's key, and not revoked since.
  bool certified = false;
  // It held a session when the server was upgraded, on an account whose envelope was not signed
  // yet: it alone may sign that envelope first.
  bool signsFirst = false;
};

struct StoredToken {
  std::string kind;  // "access" or "refresh"
  std::string accountId;
  std::string deviceId;
  std::int64_t expiresAt = 0;
  std::optional<std::int64_t> spentAt;  // a refresh token already renewed, when
};

struct StoredEntity {
  std::int64_t revision = 0;
  std::int64_t sequence = 0;
  std::string mutationText;  // the mutation that made it, as it was pushed
};

// An entity as it is read: the text of the mutation that made it (valid while the row is handed
// on) and where it stands. Its wire text, as pulls and pushes answer it, is written from these.
struct EntityText {
  std::string_view mutationText;
  std::int64_t revision = 0;
  std::int64_t sequence = 0;
  std::int64_t receivedAt = 0;
  // SyncDecodingError for a stored text that is no JSON object.
  void appendWireText(std::string& out) const;
};

// An entity by its type and id.
using EntityKey = std::pair<std::string, std::string>;

// What a retry of an accepted mutation needs: the entity it made is the pushed mutation with
// these, so no copy of its ciphertext is kept.
struct StoredMutation {
  std::string digest;  // SHA-256 of what was pushed
  std::int64_t revision = 0;
  std::int64_t sequence = 0;
  std::int64_t receivedAt = 0;
};

// Where a page of changes ended: the last sequence it holds (or where it began), and whether
// more follow.
struct ChangePage {
  std::int64_t cursor = 0;
  bool hasMore = false;
};

struct StoredTransfer {
  std::string id;
  std::string accountId;
  std::string deviceId;  // the receiving device, which started it
  std::string publicKey;
  std::int64_t expiresAt = 0;
  std::optional<std::string> challenge;  // JSON
  std::optional<std::string> package;    // JSON
  bool finished = false;
};

// A push as the database judges it: each entity it names once, each mutation in its turn with
// its entity among them (from 1), the digest and text of what was pushed, and each blob
// reference with its mutation (from 1).
struct PushArguments {
  std::vector<std::string> types;
  std::vector<std::string> ids;
  std::vector<std::int64_t> keys;
  std::vector<std::string> mutationIds;
  std::vector<std::string> digests;
  std::vector<std::int64_t> parents;
  std::vector<std::string> texts;
  std::vector<std::int64_t> blobOf;
  std::vector<std::string> blobs;
};

// One mutation's verdict: its status, the entity made again for a replay whose entity has moved
// on since (none: the entity is `latest`), and the entity as the push left it (none before its
// first revision). Valid during the call it is handed to. One verdict "sequence_exhausted" in
// place of all: nothing was written.
struct PushVerdict {
  std::string_view status;
  std::optional<EntityText> made;
  std::optional<EntityText> latest;
};
using PushVerdicts = std::function<void(const PushVerdict&)>;

// The server's rows, read and written inside the caller's transaction. Tokens are named by
// their digest only.
class ServerStore {
 public:
  explicit ServerStore(PgTransaction& transaction) : tx_(transaction) {}
  // For the rows of the layers above (sign-in, blobs) in the same transaction.
  PgTransaction& transaction() const { return tx_; }

  // Accounts and their key bundle.
  void createAccount(const std::string& accountId, std::int64_t now);
  bool accountExists(const std::string& accountId);
  // The account's last pull sequence, its row locked until the transaction ends: every write
  // that numbers or counts within an account takes this lock first, so that the server
  // processes on one database are serialized. A request that also locks its device's row
  // takes that one before (see PgTransaction).
  std::optional<std::int64_t> lockAccount(const std::string& accountId);
  std::int64_t accountSequence(const std::string& accountId);
  // The next pull sequence of a locked account.
  std::int64_t nextSequence(const std::string& accountId);
  // (envelope JSON, revision), or nullopt before the first store.
  std::optional<std::pair<std::string, std::int64_t>> keyBundle(const std::string& accountId);
  void storeKeyBundle(const std::string& accountId, const std::string& envelope,
                      std::int64_t revision);
  // The digest of the locator the account's recovery key derives, when it has one.
  std::optional<std::string> recoveryLocator(const std::string& accountId);
  // Gives the account that digest; false, changing nothing, when another account has it.
  bool setRecoveryLocator(const std::string& accountId, const std::string& digest);

  // Devices.
  std::optional<StoredDevice> device(const std::string& accountId, const std::string& deviceId);
  // The device's row, locked until the transaction ends, before its account's is.
  void lockDevice(const std::string& accountId, const std::string& deviceId);
  std::vector<StoredDevice> devices(const std::string& accountId);
  std::int64_t deviceCount(const std::string& accountId);
  // A new device, or a new transfer key for one the account knows under the same signing key;
  // false, storing nothing, for a known device named with another signing key.
  bool putDevice(const std::string& accountId, const StoredDevice& device, std::int64_t now);
  // The device's last-seen time, moved on once it is kLastSeenMilliseconds old (sent with the
  // next statement).
  void touchDevice(const std::string& accountId, const std::string& deviceId, std::int64_t now);
  void renameDevice(const std::string& accountId, const std::string& deviceId,
                    const std::string& encryptedName);
  // Keeps the device's verified certificate (JSON).
  void certifyDevice(const std::string& accountId, const std::string& deviceId,
                     const std::string& certificate);
  // Marks it revoked (the first time counts), ends its tokens and its certificate, and removes
  // the passkeys other computers made with its codes.
  void revokeDevice(const std::string& accountId, const std::string& deviceId, std::int64_t now);
  void acknowledge(const std::string& accountId, const std::string& deviceId, std::int64_t cursor);

  // Passkeys.
  std::vector<PasskeyListing> passkeys(const std::string& accountId);
  // Removes the account's passkey; false when the account has none by that id.
  bool removePasskey(const std::string& accountId, const std::string& credentialId);

  // Tokens and nonces.
  // `forUpdate` locks the row, so that one refresh token is spent once however many server
  // processes are handed it at the same moment.
  std::optional<StoredToken> token(const std::string& digest, bool forUpdate);
  // The token and its device in one statement; no device when the account no longer has it.
  // With `nonce`, the same statement spends it for that device (nonceFresh: false when it was
  // spent before): a caller that refuses the request afterwards rolls the spending back.
  struct NonceToSpend {
    std::string nonce;
    std::int64_t time = 0;
  };
  // What a token's rows make of a request at a time, by the one rule a known token's check holds
  // by too: spent longer than the refresh grace ago, its device revoked, past its expiry (at its
  // expiry time itself), or valid.
  enum class TokenState { spent, revoked, expired, valid };
  struct TokenAndDevice {
    StoredToken token;
    std::optional<StoredDevice> device;
    bool nonceFresh = false;
    TokenState state = TokenState::spent;  // at the lookup's `now`
  };
  // `forUpdate`: the token's row is locked, after its device's (PgTransaction's order).
  std::optional<TokenAndDevice> tokenAndDevice(const std::string& digest, bool forUpdate,
                                               std::int64_t now,
                                               const std::optional<NonceToSpend>& nonce = {});
  void insertToken(const std::string& digest, const StoredToken& token);
  void deleteTokens(const std::string& accountId, const std::string& deviceId);
  // Spends the refresh token `digest`: the device's other refresh tokens go, and this one is kept
  // as spent until `keepUntil` at the latest; spent a second time (its one repeat), it goes.
  void spendRefreshToken(const std::string& accountId, const std::string& deviceId,
                         const std::string& digest, std::int64_t now, std::int64_t keepUntil);
  // The device's access tokens count as expired from `now` on.
  void expireAccessTokens(const std::string& accountId, const std::string& deviceId,
                          std::int64_t now);
  // False when the nonce was seen before.
  bool insertNonce(const std::string& nonce, const std::string& accountId,
                   const std::string& deviceId, std::int64_t time);

  // Entities and the mutations that made them.
  std::optional<StoredEntity> entity(const std::string& accountId, const std::string& entityType,
                                     const std::string& entityId);
  void putEntity(const std::string& accountId, const std::string& entityType,
                 const std::string& entityId, const StoredEntity& entity, std::int64_t receivedAt);
  // The push judged and written in the database with the COMMIT behind it, in one round trip:
  // the account locked as lockAccount does, and each verdict handed to `verdict` in turn. False,
  // with nothing handed on, when there is no such account.
  bool applyPush(const std::string& accountId, const PushArguments& push, std::int64_t now,
                 const PushVerdicts& verdict);
  std::optional<StoredMutation> mutation(const std::string& accountId,
                                         const std::string& mutationId);
  void recordMutation(const std::string& accountId, const std::string& mutationId,
                      const StoredMutation& mutation);
  // The entities whose sequence is above `after`, in sequence order: at most `limit`, and beyond
  // the first only while their wire texts (each counted at its most, EntityText's, with one byte
  // more) come to `maxBytes`. Each is handed to `change` as it is read, valid during the call,
  // with what the page's texts come to at most; the database cuts the page by the texts' sizes,
  // so no text beyond it is read. With
  // `thenCommit` the transaction's COMMIT goes in the same round trip (a request that writes
  // nothing after it).
  ChangePage changesAfter(
      const std::string& accountId, std::int64_t after, std::int64_t limit, std::int64_t maxBytes,
      const std::function<void(std::int64_t pageBytes, const EntityText& entity)>& change,
      bool thenCommit = false);
  // A request whose signature was verified already with the key of a device that a token named
  // before: it holds only while the token is still an unspent, unexpired access token of that
  // device, whose stored key is still `signingKey` and which is not revoked.
  struct KnownTokenCheck {
    std::string digest;
    std::string accountId;
    std::string deviceId;
    std::string signingKey;
    NonceToSpend nonce;
    // The route takes the request only from a certified device.
    bool certified = false;
    // The time the check is judged at.
    std::int64_t now = 0;
  };
  // changesAfter, with the COMMIT, in the one round trip that also checks `check`, spends its
  // nonce and touches its device. Nullopt, with nothing written and no change handed on, when
  // the check does not hold or the nonce was spent before.
  std::optional<ChangePage> changesAfterCheck(
      const KnownTokenCheck& check, std::int64_t after, std::int64_t limit, std::int64_t maxBytes,
      const std::function<void(std::int64_t pageBytes, const EntityText& entity)>& change);
  // applyPush in the one round trip that checks `check` as changesAfterCheck does. Nullopt, with
  // nothing written and no verdict handed on, when the check does not hold.
  std::optional<bool> applyPushAfterCheck(const KnownTokenCheck& check, const PushArguments& push,
                                          const PushVerdicts& verdict);
  // Forgets the mutations accepted before `before`: a device that retries one later is answered
  // by the entity's revision as any other push.
  void sweepMutations(std::int64_t before);
  bool blobCommitted(const std::string& accountId, const std::string& hash);

  // Device transfers.
  void createTransfer(const StoredTransfer& transfer);
  std::optional<StoredTransfer> transfer(const std::string& accountId,
                                         const std::string& transferId);
  // Not finished and not expired at `now`, by expiry.
  std::vector<StoredTransfer> openTransfers(const std::string& accountId, std::int64_t now);
  void setTransferChallenge(const std::string& accountId, const std::string& transferId,
                            const std::string& challenge);
  void setTransferPackage(const std::string& accountId, const std::string& transferId,
                          const std::string& package);
  void finishTransfer(const std::string& accountId, const std::string& transferId);

  // Removes what can no longer be used: nonces whose time is past every window that could
  // accept them, tokens long expired, transfers and flows ended a day ago.
  void sweep(std::int64_t nonceBefore, std::int64_t tokensBefore, std::int64_t endedBefore);

 private:
  PgTransaction& tx_;
};

}  // namespace kivo
