#include "clouddb/cloud_remote_reader.h"

#include <algorithm>

#include "db/tag_path.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

bool referenced(const std::optional<std::vector<std::string>>& blobRefs, const std::string& hash) {
  return !blobRefs || std::find(blobRefs->begin(), blobRefs->end(), hash) != blobRefs->end();
}

template <class T>
T decoded(const std::string& bytes) {
  return syncPayloadFromJSON<T>(parseSyncJSON(bytes));
}

template <class T>
std::string encoded(const T& payload) noexcept {
  try {
    return makeSyncJSONEncoder().encode(toJSON(payload));
  } catch (...) {
    return {};
  }
}

}  // namespace

SyncRemoteValue CloudRemoteReader::decodeValue(
    std::string_view sealed, SyncEntityType type, std::string_view entityId,
    const std::optional<std::vector<std::string>>& blobRefs) const {
  const OpenedPayload opened = sealer_.open(sealed, type, entityId);
  const auto* live = std::get_if<OpenedPayload::Live>(&opened.value);
  if (!live) return {SyncRemoteValue::Deleted{}};
  using E = SyncProtocolError;
  switch (type) {
    case SyncEntityType::note: {
      SyncNotePayload note = decoded<SyncNotePayload>(live->bytes);
      SyncNotePayload::validate(note);
      if (note.id != entityId) throw E::invalidPayload("the note is not the record's entity");
      if (note.attachmentSnapshots)
        for (const auto& [id, snapshot] : *note.attachmentSnapshots)
          if (!referenced(blobRefs, snapshot.blobHash))
            throw E::invalidPayload("a snapshot's blob is not among the record's blobs");
      for (const std::string& tag : note.directTags) validatedTag(tag);
      for (const std::string& tag : note.pinnedTags) validatedTag(tag);
      return {std::move(note)};
    }
    case SyncEntityType::attachment: {
      SyncAttachmentPayload attachment = decoded<SyncAttachmentPayload>(live->bytes);
      SyncAttachmentPayload::validate(attachment);
      if (attachment.id != entityId || !referenced(blobRefs, attachment.blobHash))
        throw E::invalidPayload("the attachment is not the record's entity");
      return {std::move(attachment)};
    }
    case SyncEntityType::tagPreference: {
      SyncTagPreferencePayload tag = decoded<SyncTagPreferencePayload>(live->bytes);
      SyncTagPreferencePayload::validate(tag);
      validatedTag(tag.path);
      return {std::move(tag)};
    }
    case SyncEntityType::setting: {
      SyncSettingPayload setting = decoded<SyncSettingPayload>(live->bytes);
      SyncSettingPayload::validate(setting);
      return {std::move(setting)};
    }
    case SyncEntityType::externalRef: {
      SyncExternalRefPayload reference = decoded<SyncExternalRefPayload>(live->bytes);
      SyncExternalRefPayload::validate(reference);
      return {std::move(reference)};
    }
    case SyncEntityType::keyBundle: {
      SyncLockEnvelopePayload envelope = decoded<SyncLockEnvelopePayload>(live->bytes);
      SyncLockEnvelopePayload::validate(envelope);
      // The bytes as they came: a re-encoding could differ from what was sealed.
      return {SyncRemoteValue::LockEnvelope{std::move(envelope.envelope)}};
    }
  }
  throw E::invalidPayload("an unknown entity type");
}

bool CloudRemoteReader::sameContent(const SyncRemoteValue& value,
                                    const SyncRemoteValue& other) noexcept {
  if (value.value.index() != other.value.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(other.value);
        if constexpr (std::is_same_v<T, SyncRemoteValue::Deleted>)
          return true;
        else if constexpr (std::is_same_v<T, SyncRemoteValue::LockEnvelope>)
          return a.envelope == b.envelope;
        else
          return encoded(a) == encoded(b);
      },
      value.value);
}

}  // namespace kivo
