#pragma once

#include <array>
#include <string_view>

namespace kivo {

// The fixed labels mixed into key derivations, authenticated data, signatures and hashes.
// Data sealed, signed or hashed with a label opens or checks only with the same bytes, and that
// data is stored, synced and backed up: every value here is permanent. Never change one, and
// give every new use a label of its own.
struct ProtocolLabels {
  ProtocolLabels() = delete;

  // Authenticated data of the vault key wrapped in the password envelope.
  static constexpr std::string_view envelope = "kivo.vault-envelope.1";
  // First element of the authenticated data of every sealed journal line and base.
  static constexpr std::string_view journal = "kivo.edit-journal.1";
  // First field of a sync-service entity's authenticated data and of encrypted descriptors.
  static constexpr std::string_view sync = "kivo.sync-aad.1:";
  // First field of the contexts that bind a sync account's key material.
  static constexpr std::string_view account = "kivo.sync-account.1:";
  // First field of the text that binds a device transfer.
  static constexpr std::string_view transfer = "kivo.device-transfer.1:";
  // HKDF info turning a device transfer's shared secret into its key.
  static constexpr std::string_view transferKey = "kivo.device-transfer-key.1";
  // HKDF info turning the same secret into the bytes of the verification words.
  static constexpr std::string_view transferWords = "kivo.device-transfer-words.1";
  // First field of the context under which a device's name is sealed.
  static constexpr std::string_view deviceName = "kivo.device-name.1:";
  // First field of the text whose SHA-256 names a conflict copy and its attachments.
  static constexpr std::string_view conflict = "kivo.conflict-ids.1:";
  // First line of the canonical text signed for every sync-service request.
  static constexpr std::string_view request = "kivo.sync-signed.1";
  // First line of the canonical text of a recovery request.
  static constexpr std::string_view recovery = "kivo.sync-recover.1";
  // First field of the HMAC message that gives settings and references their entity id.
  static constexpr std::string_view semanticID = "kivo.semantic-entity.1:";
  // First field of the texts the account's signing key signs (envelopes, revocations,
  // transfers), followed by the record's kind.
  static constexpr std::string_view accountProof = "kivo.sync-account-proof.1:";
};

// The HMAC message that tells whether two vault keys are the same key without comparing their
// bytes. Used for nothing else; as permanent as the labels above.
inline constexpr std::string_view kKeyIdentityLabel = "kivo.vault-key-identity.1";

namespace detail {

inline constexpr std::array<std::string_view, 14> kAllProtocolLabels = {
    ProtocolLabels::envelope,
    ProtocolLabels::journal,
    ProtocolLabels::sync,
    ProtocolLabels::account,
    ProtocolLabels::transfer,
    ProtocolLabels::transferKey,
    ProtocolLabels::transferWords,
    ProtocolLabels::deviceName,
    ProtocolLabels::conflict,
    ProtocolLabels::request,
    ProtocolLabels::recovery,
    ProtocolLabels::semanticID,
    ProtocolLabels::accountProof,
    kKeyIdentityLabel};

constexpr bool allDistinctAscii() {
  for (std::size_t i = 0; i < kAllProtocolLabels.size(); ++i) {
    if (kAllProtocolLabels[i].empty()) return false;
    for (char c : kAllProtocolLabels[i])
      if (c < 0x21 || c > 0x7e) return false;
    for (std::size_t j = i + 1; j < kAllProtocolLabels.size(); ++j)
      if (kAllProtocolLabels[i] == kAllProtocolLabels[j]) return false;
  }
  return true;
}

}  // namespace detail

static_assert(detail::allDistinctAscii(), "every label is distinct printable ASCII");

// The forms the formats fix: the signed texts' labels have the lengths the service expects,
// the entity and semantic-id texts have the lengths both sync paths build, and the fields of a
// text follow its label directly, so those labels end in ":".
static_assert(ProtocolLabels::request.size() == 18, "the request-signing label has 18 bytes");
static_assert(ProtocolLabels::recovery.size() == 19, "the recovery label has 19 bytes");
static_assert(ProtocolLabels::conflict.size() == 20 && ProtocolLabels::conflict.ends_with(':'),
              "the conflict label has 20 bytes and ends in a colon");
static_assert(ProtocolLabels::sync.size() == 16, "the entity label has 16 bytes");
static_assert(ProtocolLabels::semanticID.size() == 23, "the semantic-id label has 23 bytes");
static_assert(ProtocolLabels::sync.ends_with(':') && ProtocolLabels::account.ends_with(':') &&
                  ProtocolLabels::transfer.ends_with(':') &&
                  ProtocolLabels::deviceName.ends_with(':') &&
                  ProtocolLabels::semanticID.ends_with(':') &&
                  ProtocolLabels::accountProof.ends_with(':'),
              "the labels that open a text of fields end in a colon");

}  // namespace kivo
