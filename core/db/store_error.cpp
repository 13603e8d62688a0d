/*
 * Turns each failure of the note store into one error object. A factory picks the kind and passes
 * its arguments to the private constructor, which has describe word them for the base class and
 * then keeps them in two general text slots. The accessors in the header read those same slots
 * under different names, so a factory, its sentence and its accessors have to agree on which slot
 * holds what.
 */
#include "db/store_error.h"

#include <utility>

namespace kivo {
namespace {

std::string describe(StoreError::Kind kind, std::int64_t current, const std::string& first,
                     const std::string& second) {
  using K = StoreError::Kind;
  // Without a default label, a compiler can warn about a kind added without a sentence; the
  // fallback below the switch is reached only by a value outside the enumerators.
  switch (kind) {
    case K::revisionConflict:
      return "note changed since it was read (revision now " + std::to_string(current) + ")";
    case K::noteNotFound:
      return "note " + first + " not found";
    case K::noteLocked:
      return "note " + first + " is locked";
    case K::tagNotFound:
      return "tag '" + first + "' not found";
    case K::noteNotTagged:
      return "note " + first + " does not carry tag '" + second + "'";
    case K::invalidTag:
      return "'" + first + "' is not a valid tag";
    case K::tagNotRoot:
      return "tag '" + first + "' is not a root tag";
    case K::tagIntoOwnSubtree:
      return "tag '" + first + "' cannot move below itself ('" + second + "')";
    case K::reservedTagName:
      return "tag name '" + first + "' is reserved";
    // Source and item appear in reverse order here: first "mail" and second "7" read "import item
    // 7 of mail was deleted ...".
    case K::externalRefTombstoned:
      return "import item " + second + " of " + first + " was deleted and is not imported again";
    case K::invalidNoteId:
      return "'" + first + "' is not a valid note identifier";
  }
  return "note store error";
}

}  // namespace

// The base is initialized before the members, so describe still reads both strings before they are
// moved from.
StoreError::StoreError(Kind kind, std::int64_t current, std::string first, std::string second)
    : Error(describe(kind, current, first, second)),
      kind_(kind),
      current_(current),
      first_(std::move(first)),
      second_(std::move(second)) {}

// Only this kind carries a revision. The other factories pass 0, which keeps operator== from
// telling two of them apart by it.
StoreError StoreError::revisionConflict(std::int64_t current) {
  return StoreError(Kind::revisionConflict, current, {}, {});
}
StoreError StoreError::noteNotFound(std::string id) {
  return StoreError(Kind::noteNotFound, 0, std::move(id), {});
}
StoreError StoreError::noteLocked(std::string id) {
  return StoreError(Kind::noteLocked, 0, std::move(id), {});
}
StoreError StoreError::tagNotFound(std::string path) {
  return StoreError(Kind::tagNotFound, 0, std::move(path), {});
}
StoreError StoreError::noteNotTagged(std::string id, std::string tagPath) {
  return StoreError(Kind::noteNotTagged, 0, std::move(id), std::move(tagPath));
}
StoreError StoreError::invalidNoteId(std::string id) {
  return StoreError(Kind::invalidNoteId, 0, std::move(id), {});
}
StoreError StoreError::invalidTag(std::string path) {
  return StoreError(Kind::invalidTag, 0, std::move(path), {});
}
StoreError StoreError::tagNotRoot(std::string path) {
  return StoreError(Kind::tagNotRoot, 0, std::move(path), {});
}
StoreError StoreError::tagIntoOwnSubtree(std::string path, std::string target) {
  return StoreError(Kind::tagIntoOwnSubtree, 0, std::move(path), std::move(target));
}
StoreError StoreError::reservedTagName(std::string name) {
  return StoreError(Kind::reservedTagName, 0, std::move(name), {});
}
StoreError StoreError::externalRefTombstoned(std::string source, std::string externalId) {
  return StoreError(Kind::externalRefTombstoned, 0, std::move(source), std::move(externalId));
}

}  // namespace kivo
