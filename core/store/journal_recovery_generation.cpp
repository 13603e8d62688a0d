#include "store/journal_recovery_generation.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "crypto/digest.h"
#include "foundation/file_operation_error.h"
#include "journal/journal_recovery_files.h"

namespace kivo {
namespace {

// Both labels are part of every identifier ever derived: never change them.
constexpr std::string_view kDomainLabel{"kivo-recovered-note-ids\0", 24};
constexpr std::string_view kKeyLabel{"kivo-locked-recovered-note-v1"};
static_assert(kDomainLabel.size() == 24 && kKeyLabel.size() == 29);

constexpr const char* kSelectState = "SELECT value FROM setting WHERE key=?";

std::array<unsigned char, 32> keyedDigest(const SymmetricKey& noteKey, std::string_view salt,
                                          std::string_view message) {
  const std::string code = JournalRecoveryFiles::fileDigest(message, salt, kKeyLabel, noteKey);
  std::array<unsigned char, 32> digest{};
  std::copy(code.begin(), code.end(), digest.begin());
  return digest;
}

std::optional<JournalRecoveryGeneration::State> storedState(const JournalRecoveryContext& context,
                                                            Connection& connection) {
  auto value = connection.selectOne<std::string>(kSelectState, context.key);
  if (!value) return std::nullopt;
  return JournalRecoveryGeneration::State::decode(*value);
}

}  // namespace

std::string JournalRecoveryContext::recoveryNoteID(std::string_view seed, std::int64_t baseRevision,
                                                   std::string_view text,
                                                   const std::optional<SymmetricKey>& noteKey) {
  std::string message;
  message.reserve(kDomainLabel.size() + seed.size() + text.size() + 24);
  message.append(kDomainLabel);
  message.append(seed);
  message.push_back('\0');
  message.append(std::to_string(baseRevision));
  message.push_back('\0');
  message.append(text);

  std::array<unsigned char, 32> digest{};
  if (noteKey) {
    digest = keyedDigest(*noteKey, seed, message);
  } else {
    std::string plain = sha256(message);
    std::copy(plain.begin(), plain.end(), digest.begin());
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0x0F];
  }
  return id;
}

JournalRecoveryStateDecodingError::JournalRecoveryStateDecodingError(std::string reason)
    : Error("The journal recovery state could not be read: " + reason + "."),
      reason_(std::move(reason)) {}

std::string JournalRecoveryGeneration::State::encode() const {
  nlohmann::ordered_json json;
  json["generation"] = generation;
  json["journalHash"] = journalHash;
  json["baseHash"] = baseHash;
  json["recoveryID"] = recoveryID;
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

JournalRecoveryGeneration::State JournalRecoveryGeneration::State::decode(std::string_view text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) throw JournalRecoveryStateDecodingError("not JSON");
  if (!json.is_object()) throw JournalRecoveryStateDecodingError("not an object");
  auto string = [&](const char* name) {
    auto found = json.find(name);
    if (found == json.end()) throw JournalRecoveryStateDecodingError(std::string("no ") + name);
    if (!found->is_string()) {
      throw JournalRecoveryStateDecodingError(std::string(name) + " is not text");
    }
    return found->get<std::string>();
  };
  State state;
  auto generation = json.find("generation");
  if (generation == json.end()) throw JournalRecoveryStateDecodingError("no generation");
  if (!generation->is_number_integer()) {
    throw JournalRecoveryStateDecodingError("generation is not an integer");
  }
  if (generation->is_number_unsigned() &&
      generation->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw JournalRecoveryStateDecodingError("generation is out of range");
  }
  state.generation = generation->get<std::int64_t>();
  state.journalHash = string("journalHash");
  state.baseHash = string("baseHash");
  state.recoveryID = string("recoveryID");
  return state;
}

std::int64_t JournalRecoveryGeneration::load(const JournalRecoveryContext& context,
                                             Connection& connection) {
  auto state = storedState(context, connection);
  if (!state) return context.avoidingID ? 1 : 0;
  if (state->generation < 0 || state->generation == std::numeric_limits<std::int64_t>::max()) {
    throw FileOperationError(FileOperationError::Kind::fileReadCorruptFile);
  }
  bool alive =
      connection
          .selectOne<bool>("SELECT EXISTS(SELECT 1 FROM note WHERE id=? AND deletedAt IS NULL)",
                           state->recoveryID)
          .value_or(false);
  bool reuse = alive && (!context.avoidingID || *context.avoidingID != state->recoveryID) &&
               state->journalHash == context.journalHash && state->baseHash == context.baseHash;
  return reuse ? state->generation : state->generation + 1;
}

void JournalRecoveryGeneration::save(const JournalRecoveryContext& context, std::int64_t generation,
                                     const std::string& recoveryID, Connection& connection) {
  State state{generation, context.journalHash, context.baseHash, recoveryID};
  connection.execute(
      "INSERT INTO setting(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value",
      context.key, state.encode());
}

bool JournalRecoveryGeneration::matches(const JournalRecoveryContext& context,
                                        std::int64_t generation, const std::string& recoveryID,
                                        Connection& connection) {
  auto state = storedState(context, connection);
  if (!state) return false;
  return state->generation == generation && state->recoveryID == recoveryID &&
         state->journalHash == context.journalHash && state->baseHash == context.baseHash;
}

}  // namespace kivo
