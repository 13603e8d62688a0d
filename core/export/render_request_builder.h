#pragma once

#include <map>
#include <string>
#include <variant>

#include "db/note.h"
#include "editor/editor_settings.h"
#include "editor/render_request.h"
#include "foundation/app_paths.h"
#include "store/note_store.h"

namespace kivo {

// How the page addresses the note's attachment files.
struct AttachmentSources {
  enum class Kind { relative, inlineImages, assetURLs, none };
  Kind kind = Kind::none;
  std::string folder;  // relative, inlineImages: where the export puts the note's files

  static AttachmentSources relative(std::string folder) {
    return {Kind::relative, std::move(folder)};
  }
  static AttachmentSources inlineImages(std::string folder) {
    return {Kind::inlineImages, std::move(folder)};
  }
  static AttachmentSources assetURLs() { return {Kind::assetURLs, {}}; }
  static AttachmentSources none() { return {Kind::none, {}}; }
  bool operator==(const AttachmentSources&) const = default;
};

// Where wiki links may lead: into this note and, under `exported`, to the notes of the map
// (note id to href).
struct WikiLinkTargets {
  enum class Kind { exported, none, sameNote };
  Kind kind = Kind::none;
  std::map<std::string, std::string> hrefs;  // exported

  static WikiLinkTargets exported(std::map<std::string, std::string> hrefs) {
    return {Kind::exported, std::move(hrefs)};
  }
  static WikiLinkTargets none() { return {Kind::none, {}}; }
  static WikiLinkTargets sameNote() { return {Kind::sameNote, {}}; }
  bool operator==(const WikiLinkTargets&) const = default;
};

// Turns a stored note into what the export page renders, for export, printing and copy-as.
// Reads the database and attachment files; writes nothing.
struct RenderRequestBuilder {
  NoteStore store;
  AppPaths paths;

  // ExportError::noteLocked for a locked note before anything is read; database errors pass.
  RenderRequest request(const Note& note, RenderMode mode,
                        const std::map<std::string, std::string>& theme,
                        EditorAppearance appearance, const EditorTypography& typography,
                        const AttachmentSources& sources, const WikiLinkTargets& targets,
                        bool keepTags) const;
};

}  // namespace kivo
