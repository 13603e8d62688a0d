#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/note.h"
#include "foundation/error.h"

namespace kivo {

struct AttachmentStore;

// An in-memory tree of named folders and files, written to disk by its caller.
struct ExportNode {
  enum class Kind { directory, file };

  Kind kind = Kind::directory;
  std::string preferredFilename;
  std::string contents;                        // file
  std::map<std::string, ExportNode> children;  // directory, by name

  static ExportNode directory(std::string name = {});
  static ExportNode file(std::string name, std::string contents);
  // Adds the child under its preferred name and returns it where it now lives.
  ExportNode& add(ExportNode child);
};

class NoteExportError : public Error {
 public:
  enum class Kind { invalidFileName, attachmentMissing, unsupportedFile, tooLarge };

  static NoteExportError invalidFileName();
  static NoteExportError attachmentMissing(std::string filename);
  static NoteExportError unsupportedFile();
  static NoteExportError tooLarge();

  Kind kind() const noexcept { return kind_; }
  const std::string& filename() const noexcept { return filename_; }

 private:
  NoteExportError(Kind kind, std::string filename, std::string message);
  Kind kind_;
  std::string filename_;
};

// The batch writer: Markdown files or TextBundles of many notes in one tree, optionally sorted
// into folders after a tag. Its TextBundle text is what the portable backup stores, so
// textBundleMarkdown depends on nothing but its text.
struct NoteExport {
  NoteExport() = delete;

  enum class BatchFormat { markdown, textBundle };

  // Where a note's attachment lives, or nothing; may throw, and the batch fails with that.
  using AttachmentResolver = std::function<std::optional<std::filesystem::path>(
      const std::string& noteId, const std::string& filename)>;
  using FileResolver =
      std::function<std::optional<std::filesystem::path>(const std::string& filename)>;

  static constexpr std::int64_t kBatchByteLimit = 268'435'456;

  // `paths` receives each note's path in the tree mapped to its id. A locked note fails the
  // whole batch (StoreError::noteLocked). `byteLimit` caps the attachment bytes of the batch.
  static ExportNode exportBatch(const std::vector<Note>& notes, BatchFormat format,
                                const std::optional<std::string>& tag,
                                const std::optional<std::string>& markdownExtension,
                                std::map<std::string, std::string>& paths,
                                const AttachmentResolver& attachmentURL, std::stop_token stop = {},
                                std::int64_t byteLimit = kBatchByteLimit);
  static ExportNode exportBatch(const std::vector<Note>& notes, BatchFormat format,
                                const std::optional<std::string>& tag,
                                const std::optional<std::string>& markdownExtension,
                                const AttachmentResolver& attachmentURL);

  // One note's bundle, unnamed; no size limit and no file-kind checks.
  static ExportNode textBundle(const Note& note, const FileResolver& attachmentURL);
  static ExportNode textBundle(const Note& note, const AttachmentStore& store);

  // Attachment link destinations pointing at "assets/" + the encoded file name.
  static std::string textBundleMarkdown(std::string_view text);
  // Destinations pointing into the folder `assetPrefix` names ("Stem.assets/").
  static std::string markdownText(std::string_view text, std::string_view assetPrefix);

  // At most 100 characters, no "/", ":", "\" or controls, no dots or blanks at the ends.
  static std::string fileStem(std::string_view text);
  // `name`, or "name (n)" for the first n from 2 that no child of `parent` collides with.
  static std::string uniqueFolderName(const std::string& name, const ExportNode& parent);
  // Names collide when they fold alike, ignoring case and diacritics.
  static std::string nameKey(std::string_view name);

  // The six-member info.json of a bundle: sorted keys, one line, dates in whole seconds.
  static std::string infoJSON(const Note& note);
};

}  // namespace kivo
