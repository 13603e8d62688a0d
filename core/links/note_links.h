#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/timestamp.h"
#include "links/backlinks.h"
#include "links/mention_link_error.h"
#include "links/wiki_link_target.h"
#include "store/link_rewrite.h"
#include "store/note_store.h"
#include "store/workspace.h"

namespace kivo {

// Backlinks, mentions and followed wiki links of one library, read and written through its
// note store. Copies share the store's database.
class NoteLinks {
 public:
  explicit NoteLinks(NoteStore store);

  // Backlinks and mentions. One read with the default limits, or with the caller's.
  Backlinks backlinks(const std::string& noteId) const;
  Backlinks backlinks(const std::string& noteId, int linkedLimit, int unlinkedLimit) const;
  // Turns one unlinked mention into a link to the target, in one write under the revision
  // check. Throws MentionLinkError when the mention cannot be linked as it was found.
  LinkRewriteResult linkMention(const Mention& mention, const std::string& targetId,
                                Timestamp now) const;

  // Following wiki links. A title that no note has gets a new note "# title" (with the
  // window's workspace tag); an empty title names the note that holds the link.
  WikiLinkTarget wikiLinkTarget(std::string_view title, const std::optional<std::string>& heading,
                                const std::string& sourceNoteId,
                                const std::optional<Workspace>& workspace, Timestamp now) const;

 private:
  NoteStore store_;
};

}  // namespace kivo
