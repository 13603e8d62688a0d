#include "cloudkeys/cloud_recovery.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "crypto/digest.h"
#include "crypto/symmetric_key.h"
#include "foundation/crypto_library.h"
#include "foundation/uuid_v7.h"

namespace kivo {

namespace {

constexpr int kWordCount = static_cast<int>(RecoveryKey::kWordCount);

// Uniform over 0...23: bytes of 240 and above are drawn again.
int randomPosition() {
  for (;;) {
    const auto byte = static_cast<unsigned char>(randomBytes(1)[0]);
    if (byte < 240) return byte % kWordCount;
  }
}

std::string normalisedWord(std::string_view typed) {
  const auto isSpace = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!typed.empty() && isSpace(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && isSpace(typed.back())) typed.remove_suffix(1);
  std::string word(typed);
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word;
}

[[noreturn]] void notConfirmed() {
  throw CloudKeyError(CloudKeyError::Kind::recoveryWordsNotConfirmed);
}

}  // namespace

// ---- Offer and choice

RecoveryKeyOffer RecoveryKeyOffer::make(const ResourceBundle& bundle) {
  std::set<int> positions;
  while (positions.size() < checkCount) positions.insert(randomPosition());
  RecoveryKey key{SymmetricKey::random()};
  std::string words = key.words(bundle);
  return RecoveryKeyOffer{newUUIDv7(std::chrono::system_clock::now()), std::move(words),
                          std::vector<int>(positions.begin(), positions.end()), std::move(key)};
}

RecoveryChoice RecoveryKeyOffer::confirmRecoveryWords(
    const std::map<int, std::string>& typed) const {
  if (typed.size() != checkPositions.size()) notConfirmed();
  for (int position : checkPositions)
    if (!typed.contains(position)) notConfirmed();

  std::vector<std::string_view> offered;
  std::string_view rest = words;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view piece = rest.substr(0, space);
    if (!piece.empty()) offered.push_back(piece);
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  bool all = true;
  for (int position : checkPositions) {
    const std::string typedDigest = sha256(normalisedWord(typed.at(position)));
    const std::string offeredDigest =
        position >= 0 && static_cast<std::size_t>(position) < offered.size()
            ? sha256(offered[static_cast<std::size_t>(position)])
            : std::string(32, '\0');
    // Every position is compared, so the time taken does not tell which word was wrong.
    all = CloudKeyConstantTime::equal(typedDigest, offeredDigest) && all;
  }
  if (!all) notConfirmed();
  return RecoveryChoice::saved(id, key);
}

std::string RecoveryKeyOffer::description() const {
  std::string list = "[";
  for (std::size_t i = 0; i < checkPositions.size(); ++i) {
    if (i > 0) list += ", ";
    list += std::to_string(checkPositions[i]);
  }
  list += "]";
  return "RecoveryKeyOffer(id: " + id + ", words: <redacted>, checkPositions: " + list + ")";
}

RecoveryChoice RecoveryChoice::saved(std::string offerId, RecoveryKey key) {
  return RecoveryChoice{Kind::saved, std::move(offerId), std::move(key)};
}

RecoveryChoice RecoveryChoice::skipRecovery(bool acknowledged) {
  if (!acknowledged) throw CloudKeyError(CloudKeyError::Kind::acknowledgementRequired);
  return acknowledgedRisk();
}

std::string RecoveryChoice::description() const {
  if (kind == Kind::saved) return "RecoveryChoice.saved(offer: " + offerId + ", key: <redacted>)";
  return "RecoveryChoice.acknowledgedRisk";
}

// ---- Reminder

bool CloudRecoveryReminder::needsAttention(CloudRecoveryState state) noexcept {
  return state == CloudRecoveryState::pending || state == CloudRecoveryState::acknowledgedSkip;
}

bool CloudRecoveryReminder::wasSkipped(CloudRecoveryState state) noexcept {
  return state == CloudRecoveryState::acknowledgedSkip;
}

void CloudRecoveryReminder::reopenSkipped(CloudKeyStateStore& state) {
  const CloudKeyLocalState local = state.loadKeyState();
  if (local.recovery != CloudRecoveryState::acknowledgedSkip) return;
  state.saveKeyState(local.accountId, CloudRecoveryState::pending, local.bundleRevision);
}

// ---- Rotation

CloudRecoveryRotation::CloudRecoveryRotation(CloudKeySeedStore& seeds, CloudKeyBundleStore& bundles,
                                             CloudKeyStateStore& state)
    : seeds_(&seeds),
      bundles_(&bundles),
      state_(&state),
      serial_(CloudKeySerial::shared(seeds.nameSpace())) {}

CloudRecoveryRotation::Draft CloudRecoveryRotation::prepare(const RecoveryChoice& choice,
                                                            const AccountKeys& keys) {
  if (!choice.isSaved() || !choice.key) notConfirmed();
  return serial_->run([&] {
    return mappingSeedStoreErrors([&] {
      std::optional<FetchedKeyBundle> fetched = bundles_->fetch();
      if (!fetched) throw CloudKeyError(CloudKeyError::Kind::noBundle);
      const CloudKeyLocalState local = state_->loadKeyState();
      CloudKeyBundle::checkRevision(fetched->bundle, local.accountId, local.bundleRevision,
                                    *seeds_);
      CloudKeyBundle::verifyKeys(fetched->bundle, keys);
      const AccountKeyEnvelope envelope = keys.makeEnvelope(*choice.key);
      CloudKeyBundle::verifyRecoveryKey(envelope, *choice.key, keys);
      const std::int64_t revision = fetched->bundle.rev + 1;
      CloudKeyBundle replacement{keys.accountID, revision, envelope,
                                 CloudKeyCanary::seal(keys.vaultKey, keys.accountID, revision,
                                                      envelope, CloudRecoveryState::saved)};
      return Draft{std::move(*fetched), std::move(replacement)};
    });
  });
}

CloudRecoveryRotationOutcome CloudRecoveryRotation::commit(const Draft& draft,
                                                           const AccountKeys& keys) {
  return serial_->run([&] {
    return mappingSeedStoreErrors([&] {
      const CloudKeyLocalState local = state_->loadKeyState();
      CloudKeyBundle::checkRevision(draft.base.bundle, local.accountId, local.bundleRevision,
                                    *seeds_);
      if (local.bundleRevision != draft.base.bundle.rev) {
        adopt(draft.base.bundle, keys);
        return CloudRecoveryRotationOutcome::lostRace();
      }
      const CloudKeyBundleWrite written = bundles_->replace(draft.base, draft.replacement);
      switch (written.kind) {
        case CloudKeyBundleWrite::Kind::written:
          seeds_->saveRevisionMark(draft.revision(), keys.accountID);
          state_->saveKeyState(keys.accountID, CloudRecoveryState::saved, draft.revision());
          return CloudRecoveryRotationOutcome::replaced(draft.revision());
        case CloudKeyBundleWrite::Kind::conflict:
          if (!written.found) throw CloudKeyError(CloudKeyError::Kind::noBundle);
          adopt(written.found->bundle, keys);
          return CloudRecoveryRotationOutcome::lostRace();
        case CloudKeyBundleWrite::Kind::notWritten:
          break;
      }
      throw CloudKeyError(CloudKeyError::Kind::bundleNotWritten);
    });
  });
}

CloudRecoveryRotationOutcome CloudRecoveryRotation::rotate(const RecoveryChoice& choice,
                                                           const AccountKeys& keys) {
  return commit(prepare(choice, keys), keys);
}

void CloudRecoveryRotation::adopt(const CloudKeyBundle& bundle, const AccountKeys& keys) {
  const CloudKeyLocalState local = state_->loadKeyState();
  CloudKeyBundle::checkRevision(bundle, local.accountId, local.bundleRevision, *seeds_);
  const CloudRecoveryState sealed = CloudKeyBundle::verifyKeys(bundle, keys);
  CloudRecoveryState recovery = CloudRecoveryState::acknowledgedSkip;
  if (sealed == CloudRecoveryState::saved)
    recovery = CloudRecoveryState::saved;
  else if (local.recovery != CloudRecoveryState::none)
    recovery = local.recovery;
  seeds_->saveRevisionMark(bundle.rev, bundle.accountId);
  if (local.accountId == bundle.accountId && local.recovery == recovery &&
      local.bundleRevision >= bundle.rev)
    return;
  state_->saveKeyState(bundle.accountId, recovery, std::max(bundle.rev, local.bundleRevision));
}

}  // namespace kivo
