#include "db/database_observation.h"
#include "foundation/title_key.h"
#include "store/note_store.h"
#include "store/wiki_link_resolver.h"

namespace kivo {
namespace {

constexpr const char* kBearNoteSQL =
    "SELECT noteId FROM external_ref WHERE source = 'bear' AND externalId = ? AND noteId IS NOT "
    "NULL";

}  // namespace

ObservationToken NoteStore::observeNotes(MainExecutor& main,
                                         std::function<void(std::exception_ptr)> onError,
                                         std::function<void()> onChange) const {
  // Any read of the note table makes every commit that changes it fetch again; the first,
  // synchronous delivery is no change and is not passed on.
  auto started = std::make_shared<bool>(false);
  DatabaseObservation<std::optional<std::int64_t>> observation([](Connection& connection) {
    return connection.selectOne<std::int64_t>("SELECT 1 FROM note LIMIT 1");
  });
  ObservationToken token = db_.observe(
      observation, main,
      [started, onChange = std::move(onChange)](const std::optional<std::int64_t>&) {
        if (*started && onChange) onChange();
      },
      [onError = std::move(onError)](std::exception_ptr error) {
        if (onError) onError(error);
      });
  *started = true;
  return token;
}

std::optional<std::int64_t> NoteStore::headingIndex(const std::string& noteId,
                                                    std::string_view heading) const {
  return db_.read([&](Connection& connection) {
    return WikiLinkResolver::headingOrdinal(heading, noteId, connection);
  });
}

std::optional<std::string> NoteStore::noteIdForTitle(std::string_view title) const {
  return db_.read([&](Connection& connection) {
    return WikiLinkResolver::noteId(TitleKey::make(title), connection);
  });
}

std::optional<std::string> NoteStore::noteIdForBearNote(const std::string& bearId) const {
  return db_.read([&](Connection& connection) {
    return connection.selectOne<std::string>(kBearNoteSQL, bearId);
  });
}

}  // namespace kivo
