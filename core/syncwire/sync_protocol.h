#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "syncwire/sync_wire.h"

namespace kivo {

// One change of one entity as this device sends it; `ciphertext` holds the sealed payload's
// base64url text when it travels inline, `payloadRef` its content hash when it travels as a
// blob. A tombstone's ciphertext is its deletion proof (SyncDeletionProof).
struct SyncMutation {
  std::string mutationId;
  SyncEntityType entityType = SyncEntityType::note;
  std::string entityId;
  std::int64_t parentRevision = 0;
  bool tombstone = false;
  std::int64_t payloadFormat = SyncWire::payloadFormat;
  std::optional<std::string> ciphertext;
  std::optional<std::string> payloadRef;
  std::vector<std::string> blobRefs;
  bool operator==(const SyncMutation&) const = default;

  static SyncMutation make(std::string mutationId, SyncEntityType entityType, std::string entityId,
                           std::int64_t parentRevision, bool tombstone,
                           std::optional<std::string> ciphertext,
                           std::optional<std::string> payloadRef,
                           std::vector<std::string> blobRefs);

  // SyncProtocolError at the first broken wire rule, identifiers first. A tombstone carries its
  // deletion proof as ciphertext and nothing else.
  static void validate(const SyncMutation& mutation);
  // The same rules for a change the service already stored, where a tombstone may lack its
  // proof (stored before deletions carried one): it decodes, and its reader refuses it.
  static void validateStored(const SyncMutation& mutation);

  // The nine keys in order, an absent ciphertext or payload reference as null.
  nlohmann::ordered_json toJSON() const;
  // toJSON().dump(), byte for byte, written without building the JSON value.
  std::string wireText() const;
  // SyncDecodingError for a missing key or a wrong type (an unknown entity type included);
  // ciphertext and payloadRef may be null or missing. Not validated.
  static SyncMutation fromJSON(const nlohmann::json& json);
  // fromJSON of the parsed text (SyncDecodingError for text that is no JSON), read straight from
  // the text when it is written as wireText writes it; fromCanonicalText is that reading alone,
  // nullopt for text in any other form (white space, another key order, escapes, other numbers).
  static SyncMutation fromText(std::string_view text);
  static std::optional<SyncMutation> fromCanonicalText(std::string_view text);
};

// A push's body, {"mutations":[…]}, read straight from its text when it is written as the
// client writes it, each mutation as wireText writes it: the mutations, not validated, and each
// one's own text (its wireText, byte for byte, a view of the body); nullopt for a body in any
// other form, which is then read as JSON.
struct SyncPushText {
  std::vector<SyncMutation> mutations;
  std::vector<std::string_view> texts;
  static std::optional<SyncPushText> fromCanonicalText(std::string_view body);
  // The body of a push of `mutations` as the client writes it, each mutation's wireText in turn.
  static std::string bodyOf(const std::vector<SyncMutation>& mutations);
};

// A mutation as the service stored it.
struct SyncEntity {
  SyncMutation mutation;
  std::int64_t revision = 0;
  std::int64_t sequence = 0;
  std::int64_t receivedAt = 0;  // ms since 1970
  bool operator==(const SyncEntity&) const = default;

  nlohmann::ordered_json toJSON() const;
  // toJSON().dump(), byte for byte, written without building the JSON value.
  std::string wireText() const;
  // The same from `mutationText`, its mutation's wireText, which it extends.
  std::string wireTextAfter(std::string mutationText) const;
  // The wire text of the entity that `mutationText` (a JSON object: its mutation as pushed, in
  // any key order or spacing) made with these three, appended to `out`: the mutation's members,
  // then "revision", "sequence" and "receivedAt". SyncDecodingError for a text that does not end
  // an object, with nothing appended.
  static void appendWireText(std::string& out, std::string_view mutationText,
                             std::int64_t revision, std::int64_t sequence,
                             std::int64_t receivedAt);
  // The most bytes appendWireText adds to a mutation's text, whatever its three numbers.
  static constexpr std::size_t maxAddedBytes =
      sizeof(",\"revision\":") - 1 + sizeof(",\"sequence\":") - 1 +
      sizeof(",\"receivedAt\":") - 1 + 3 * 20;
  // The same keys sorted, as SyncJSONEncoder writes them, byte for byte.
  std::string sortedText() const;
  // Decoded, the mutation validated as stored, then invalidRevision unless revision = parentRevision + 1,
  // 1 <= sequence <= 2^53 - 1 and receivedAt >= 0.
  static SyncEntity fromJSON(const nlohmann::json& json);
  // fromJSON's checks of a decoded entity.
  static void check(const SyncEntity& entity);
  // fromJSON of the parsed text, read straight from the text when it is written as wireText
  // writes it.
  static SyncEntity fromText(std::string_view text);
  // fromText of the wire text as the library stores it.
  static SyncEntity fromWire(const std::vector<std::uint8_t>& bytes);
};

struct SyncMutationResult {
  enum class Status { accepted, conflict, missingBlob, mutationReused };
  std::string mutationId;
  Status status = Status::accepted;
  std::optional<SyncEntity> entity;
  std::optional<SyncEntity> current;
  bool operator==(const SyncMutationResult&) const = default;

  nlohmann::ordered_json toJSON() const;
  // An unknown status (one in another case included) is SyncDecodingError.
  static SyncMutationResult fromJSON(const nlohmann::json& json);
};

struct SyncPushResult {
  std::vector<SyncMutationResult> results;
  bool operator==(const SyncPushResult&) const = default;

  nlohmann::ordered_json toJSON() const;
  static SyncPushResult fromJSON(const nlohmann::json& json);
  // fromJSON of the parsed text, read straight from the text when it is in fromCanonicalText's
  // form; a text that is no JSON is SyncDecodingError.
  static SyncPushResult fromText(std::string_view text);
  // The answer as the records write it (each entity as wireText, "entity" and "current" after
  // the id and status), read without the JSON parser and checked as fromJSON checks it; nullopt
  // for text in any other form (white space, another key order, escapes, other numbers).
  static std::optional<SyncPushResult> fromCanonicalText(std::string_view text);
};

struct SyncPullResult {
  std::vector<SyncEntity> changes;
  std::int64_t cursor = 0;
  bool hasMore = false;
  bool operator==(const SyncPullResult&) const = default;

  nlohmann::ordered_json toJSON() const;
  // Every entity checked; the page rules are the caller's.
  static SyncPullResult fromJSON(const nlohmann::json& json);
  // As SyncPushResult's: the page's text read straight when it is written as toJSON().dump()
  // writes it, parsed as JSON otherwise.
  static SyncPullResult fromText(std::string_view text);
  static std::optional<SyncPullResult> fromCanonicalText(std::string_view text);
};

// How the sync engine reaches the service. `stop` cancels a request in flight (Cancelled).
class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  // 1 to 100 valid mutations with distinct ids; one result per mutation, in order.
  virtual SyncPushResult push(const std::vector<SyncMutation>& mutations,
                              std::stop_token stop = {}) = 0;
  // The same push, its answer decoded and checked only when the returned function is called
  // (once, on any thread), so that a caller can decode one answer while sending the next
  // request. By default decoded at once.
  using PushAnswer = std::function<SyncPushResult()>;
  virtual PushAnswer pushAnswer(const std::vector<SyncMutation>& mutations,
                                std::stop_token stop = {}) {
    auto answer = std::make_shared<SyncPushResult>(push(mutations, stop));
    return [answer] { return std::move(*answer); };
  }
  // The same push made ready to go: checked and encoded at once (its errors thrown here), sent
  // when the returned function is called (once, on any thread), so that a caller can have the
  // next request ready before the answer to the one before is in. By default nothing is done
  // ahead.
  using ReadyPush = std::function<PushAnswer(std::stop_token)>;
  virtual ReadyPush readyPush(const std::vector<SyncMutation>& mutations) {
    return [this, mutations](std::stop_token stop) { return pushAnswer(mutations, stop); };
  }
  // The page after `after` (0 to 2^53 - 1).
  virtual SyncPullResult pull(std::int64_t after, std::stop_token stop = {}) = 0;
  // Everything up to `cursor` is stored on this device.
  virtual void ack(std::int64_t cursor, std::stop_token stop = {}) = 0;
};

}  // namespace kivo
