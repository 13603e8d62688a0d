#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"

namespace kivo {

// A payload or wire value that breaks the sync protocol's rules.
class SyncProtocolError : public Error {
 public:
  enum class Kind {
    invalidIdentifier,
    invalidHash,
    invalidRevision,
    invalidPayload,
    invalidEncoding,
    unsupportedVersion,
    responseTooLarge,
    staleRevision
  };
  static SyncProtocolError invalidIdentifier();
  static SyncProtocolError invalidHash();
  static SyncProtocolError invalidRevision();
  // `reason` names the rule the payload breaks.
  static SyncProtocolError invalidPayload(std::string_view reason);
  static SyncProtocolError invalidEncoding();
  static SyncProtocolError unsupportedVersion();
  static SyncProtocolError responseTooLarge();
  // A payload sealed for another revision of its entity than the one it came under: an older
  // version delivered as the newest.
  static SyncProtocolError staleRevision();
  Kind kind() const noexcept { return kind_; }

 private:
  SyncProtocolError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// A sync or backup JSON value of the wrong shape: a required key missing, a value of the wrong
// type, or text that is no JSON.
class SyncDecodingError : public Error {
 public:
  explicit SyncDecodingError(std::string_view reason)
      : Error("The data could not be read (" + std::string(reason) + ").") {}
};

enum class SyncEntityType { note, attachment, tagPreference, setting, externalRef, keyBundle };

struct SyncWire {
  SyncWire() = delete;
  // The only payload format a mutation may carry.
  static constexpr std::int64_t payloadFormat = 1;
  // What a sync server of this build announces as its "protocol" in its information: one that
  // announces less, or none (an earlier build), lacks rules this build relies on (key envelopes
  // signed with the account's key, deletions with proofs; 3: the account's passkeys listed and
  // removed).
  static constexpr std::int64_t serverProtocol = 3;
  // 2^53 - 1: the largest revision, sequence or cursor, exact as a JSON number everywhere.
  static constexpr std::int64_t maxSafeInteger = 9'007'199'254'740'991;
  // The largest sealed payload carried inline.
  static constexpr std::int64_t maxInlineCiphertextBytes = 262'144;
  // The largest encrypted blob.
  static constexpr std::int64_t maxBlobBytes = 263'192'576;
  // The largest answer a client reads from the sync routes: a pull page ends before it.
  static constexpr std::size_t maxAnswerBytes = 4'194'304;
  // The largest sealed device name, in bytes.
  static constexpr std::size_t maxSealedNameBytes = 4096;

  // The wire name of a type, and back (nullopt for any other text, case included).
  static std::string_view entityTypeName(SyncEntityType type) noexcept;
  static std::optional<SyncEntityType> entityType(std::string_view name) noexcept;

  // 1 to 128 bytes of ASCII letters, digits, "_" and "-"; otherwise invalidIdentifier.
  static void validateIdentifier(std::string_view text);
  static bool isValidIdentifier(std::string_view text) noexcept;
  // Exactly 64 lower-case hexadecimal digits; otherwise invalidHash.
  static void validateHash(std::string_view text);
  static bool isValidHash(std::string_view text) noexcept;
  // The authenticated data an entity's payload is sealed under: the sync label, the account,
  // the type's wire name and the entity, joined by ":", and a version suffix. invalidIdentifier
  // for either identifier.
  static std::string associatedData(std::string_view accountId, SyncEntityType type,
                                    std::string_view entityId);
  // The lower-case hexadecimal SHA-256 of the bytes.
  static std::string contentHash(std::string_view bytes);
  // Base64 with "-" for "+", "_" for "/" and no padding.
  static std::string base64URLEncode(std::string_view bytes);
  // The strict inverse: invalidEncoding for an empty text or one that does not re-encode to
  // itself.
  static std::string base64URLDecode(std::string_view text);
  // The length base64URLDecode would answer, checked as strictly, without decoding.
  static std::size_t base64URLDecodedSize(std::string_view text);
};

// The sync JSON form: keys sorted, "/" not escaped, no spaces; binary values are written by
// the records as base64url text.
class SyncJSONEncoder {
 public:
  std::string encode(const nlohmann::json& value) const;
};
SyncJSONEncoder makeSyncJSONEncoder();

// Parses JSON text; SyncDecodingError for anything that is not one JSON value.
nlohmann::json parseSyncJSON(std::string_view text);

// The file's SHA-256 (64 lower-case hexadecimal digits) and size, read in 64 KiB pieces with
// `stop` checked between them. File errors pass through as FileError.
std::pair<std::string, std::uint64_t> sha256OfFile(const std::filesystem::path& file,
                                                   std::stop_token stop = {});

}  // namespace kivo
