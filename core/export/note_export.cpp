/*
 * Builds exports in memory as a tree of nodes, with the attachment bytes held inside it. A single
 * note becomes one text bundle; a batch becomes a root folder in which each note is a bundle or a
 * text file with an assets folder beside it. For a batch, notes are taken in id order, and each
 * one finds or creates its tag folder, picks a free name, loads its attachments and is then added.
 * Links in the text are rewritten to the same names the attachment nodes get, so the two must
 * change together. A failure is thrown, and no tree is returned.
 */
#include "export/note_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "attachments/attachment_files.h"
#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "db/store_error.h"
#include "foundation/canonical_key.h"
#include "foundation/search_fold.h"
#include "foundation/timestamp.h"
#include "parser/note_parser.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStemCharacters = 100;
constexpr std::size_t kTagDepth = 32;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A failed open may leave errno at 0, which would read as success; EIO takes its place.
  if (!in)
    throw fs::filesystem_error("cannot read the attachment", file,
                               std::error_code(errno ? errno : EIO, std::generic_category()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw fs::filesystem_error("cannot read the attachment", file,
                               std::make_error_code(std::errc::io_error));
  return bytes;
}

// Whole seconds, rounded down, as an internet date-time.
std::string wholeSecondDate(Timestamp time) {
  const std::int64_t ms = millisecondsSinceEpoch(time);
  std::int64_t seconds = ms / 1000;
  // Division truncates toward zero, so times before the epoch need one step more: -1500 ms gives
  // -1, then -2.
  if (ms % 1000 < 0) --seconds;
  std::string text = formatTimestampMilliseconds(seconds * 1000);
  // This relies on the formatted text ending in a point and three digits, which are zeros because
  // whole seconds went in.
  text.resize(text.size() - 4);  // ".000"
  std::replace(text.begin(), text.end(), ' ', 'T');
  return text + "Z";
}

bool collides(const ExportNode& folder, const std::string& key) {
  // Children are stored under their exact names, so names that differ only in ways nameKey ignores
  // can be found only by comparing with every child.
  return std::any_of(folder.children.begin(), folder.children.end(),
                     [&](const auto& child) { return NoteExport::nameKey(child.first) == key; });
}

std::vector<std::string> components(const std::string& tag) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = tag.find('/', start);
    std::string part = tag.substr(start, slash - start);
    // Empty pieces are dropped, so "a//b/" counts as two levels. A tag made only of slashes gives
    // no components.
    if (!part.empty()) parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string rewriteDestinations(std::string_view text,
                                const std::function<std::string(const std::string&)>& destination) {
  const std::vector<NoteParser::AttachmentOccurrence> occurrences =
      NoteParser::attachmentOccurrences(text);
  // Without attachments the text comes back byte for byte, not passed through decoding.
  if (occurrences.empty()) return std::string(text);
  // Occurrences are given as a line number and a range of scalars, so the text is held as lines of
  // scalars rather than bytes. A "\r" stays at the end of its line and so survives the joining
  // below.
  std::vector<std::u32string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t feed = text.find('\n', start);
    lines.push_back(decodeScalars(text.substr(start, feed - start)));
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  std::vector<NoteParser::AttachmentOccurrence> ordered = occurrences;
  // Within a line the last occurrence is replaced first, because a new destination of another
  // length would shift the ranges after it.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.line != b.line ? a.line > b.line : a.range.lower > b.range.lower;
  });
  for (const NoteParser::AttachmentOccurrence& occurrence : ordered) {
    if (occurrence.line < 0 || static_cast<std::size_t>(occurrence.line) >= lines.size()) continue;
    std::u32string& line = lines[static_cast<std::size_t>(occurrence.line)];
    // The ranges on the first line are taken not to count a leading U+FEFF. With one present, the
    // range 2 to 5 becomes 3 to 6.
    const std::size_t shift = occurrence.line == 0 && !line.empty() && line[0] == 0xFEFF ? 1 : 0;
    const std::size_t lower = occurrence.range.lower + shift;
    const std::size_t upper = occurrence.range.upper + shift;
    // An occurrence that does not fit its line is left alone rather than guessed at.
    if (lower > upper || upper > line.size()) continue;
    line.replace(lower, upper - lower, decodeScalars(destination(occurrence.filename)));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    appendUtf8(out, lines[i]);
  }
  return out;
}

// The distinct attachment names of a text, in text order. Each becomes a node of the tree,
// which its caller writes to disk: a name that could leave the assets folder fails as missing
// before anything is resolved.
std::vector<std::string> attachmentNames(std::string_view text) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const NoteParser::AttachmentOccurrence& occurrence :
       NoteParser::attachmentOccurrences(text)) {
    // An attachment linked several times is read once and counts once toward the byte limit of a
    // batch.
    if (!seen.insert(occurrence.filename).second) continue;
    if (!AttachmentFiles::isValidFilename(occurrence.filename))
      throw NoteExportError::attachmentMissing(occurrence.filename);
    names.push_back(occurrence.filename);
  }
  return names;
}

std::string enc(std::string_view text) {
  // Folder and file names are encoded separately, and the callers put the "/" between them
  // afterwards, so it stays a separator.
  return AttachmentMarkdown::percentEncoded(text, unreservedURLCharacters);
}

ExportNode bundle(const Note& note, std::vector<ExportNode> attachments) {
  // The node is returned without a name. exportBatch sets one before adding it; textBundle leaves
  // that to its caller.
  ExportNode node = ExportNode::directory();
  node.add(ExportNode::file("text.md", NoteExport::textBundleMarkdown(note.text)));
  node.add(ExportNode::file("info.json", NoteExport::infoJSON(note)));
  // The folder is present even when the note has no attachments.
  ExportNode& assets = node.add(ExportNode::directory("assets"));
  for (ExportNode& file : attachments) assets.add(std::move(file));
  return node;
}

}  // namespace

ExportNode ExportNode::directory(std::string name) {
  ExportNode node;
  node.kind = Kind::directory;
  node.preferredFilename = std::move(name);
  return node;
}

ExportNode ExportNode::file(std::string name, std::string contents) {
  ExportNode node;
  node.kind = Kind::file;
  node.preferredFilename = std::move(name);
  node.contents = std::move(contents);
  return node;
}

ExportNode& ExportNode::add(ExportNode child) {
  // The name is copied out first because the child is moved in the next statement. A child with
  // exactly the same name is replaced, so callers that must not lose one look for a free name
  // beforehand. The reference returned is to the stored node, and exportBatch keeps such
  // references as pointers while it adds more children.
  std::string name = child.preferredFilename;
  return children.insert_or_assign(std::move(name), std::move(child)).first->second;
}

NoteExportError::NoteExportError(Kind kind, std::string filename, std::string message)
    : Error(std::move(message)), kind_(kind), filename_(std::move(filename)) {}

NoteExportError NoteExportError::invalidFileName() {
  return NoteExportError(Kind::invalidFileName, {}, "The file name is not valid.");
}
NoteExportError NoteExportError::attachmentMissing(std::string filename) {
  // The message is built before filename is moved into the error.
  std::string message = "An attachment is missing: " + filename;
  return NoteExportError(Kind::attachmentMissing, std::move(filename), std::move(message));
}
NoteExportError NoteExportError::unsupportedFile() {
  return NoteExportError(Kind::unsupportedFile, {}, "The file is not a regular file.");
}
NoteExportError NoteExportError::tooLarge() {
  return NoteExportError(Kind::tooLarge, {}, "The attachments are too large to export.");
}

std::string NoteExport::nameKey(std::string_view name) { return searchFold(name); }

std::string NoteExport::fileStem(std::string_view text) {
  std::string replaced;
  for (char32_t c : decodeScalars(text)) {
    if (c == U'/' || c == U':' || c == U'\\' || c < 0x20) c = U'-';
    appendUtf8(replaced, c);
  }
  // The cut comes before the trimming, so a blank or dot left at the cut is removed too. " .a/b. "
  // ends as "a-b", and "..." as "Untitled".
  const std::u32string kept = decodeScalars(characterPrefix(replaced, kStemCharacters));
  std::size_t a = 0;
  std::size_t b = kept.size();
  auto trimmed = [](char32_t c) { return c == U'.' || isWhitespaceScalar(c); };
  while (a < b && trimmed(kept[a])) ++a;
  while (b > a && trimmed(kept[b - 1])) --b;
  if (a == b) return "Untitled";
  return encodeUtf8(std::u32string_view(kept).substr(a, b - a));
}

std::string NoteExport::uniqueFolderName(const std::string& name, const ExportNode& parent) {
  if (!collides(parent, nameKey(name))) return name;
  // If the parent holds "a" and "a (2)", the result is "a (3)". The search ends because the parent
  // has finitely many children.
  for (std::int64_t n = 2;; ++n) {
    std::string candidate = name + " (" + std::to_string(n) + ")";
    if (!collides(parent, nameKey(candidate))) return candidate;
  }
}

std::string NoteExport::textBundleMarkdown(std::string_view text) {
  return rewriteDestinations(text, [](const std::string& name) { return "assets/" + enc(name); });
}

std::string NoteExport::markdownText(std::string_view text, std::string_view assetPrefix) {
  // The last character of the prefix is dropped as its "/", so the prefix has to end with one.
  // "Plan.assets/" and "a b.png" are encoded apart and joined again.
  const std::string folder =
      enc(assetPrefix.empty() ? assetPrefix : assetPrefix.substr(0, assetPrefix.size() - 1));
  return rewriteDestinations(text,
                             [&](const std::string& name) { return folder + "/" + enc(name); });
}

std::string NoteExport::infoJSON(const Note& note) {
  const nlohmann::json info = {
      {"version", 2},
      {"type", "net.daringfireball.markdown"},
      {"creatorIdentifier", "com.saltfernstudio.morvelin"},
      {"transient", false},
      {"creationDate", wholeSecondDate(note.createdAt)},
      {"modificationDate", wholeSecondDate(note.modifiedAt)},
  };
  // nlohmann::json sorts object keys by default, so the written order is alphabetical and not that
  // of the list above.
  return info.dump();
}

ExportNode NoteExport::exportBatch(const std::vector<Note>& notes, BatchFormat format,
                                   const std::optional<std::string>& tag,
                                   const std::optional<std::string>& markdownExtension,
                                   std::map<std::string, std::string>& paths,
                                   const AttachmentResolver& attachmentURL, std::stop_token stop,
                                   std::int64_t byteLimit) {
  static const std::set<std::string> extensions = {"md", "txt", "html", "pdf", "rtf"};
  // The extension is given without its dot. It is checked for bundles too, although they do not
  // use it, and before paths is cleared.
  if (markdownExtension && !extensions.count(*markdownExtension))
    throw NoteExportError::invalidFileName();
  // Entries are added as notes are placed, so after an exception paths can hold the notes handled
  // up to then.
  paths.clear();
  ExportNode root = ExportNode::directory();
  // Two steps lead from a tag to its node: the tag path gives the folder path, and that gives the
  // node. They differ because folder names are cleaned and numbered, so "/a:b" may lead to "/a-b".
  std::map<std::string, std::string> folderIndex{{"", ""}};
  std::map<std::string, ExportNode*> folderNodes{{"", &root}};
  std::int64_t attachmentBytes = 0;

  std::vector<const Note*> ordered;
  for (const Note& note : notes) ordered.push_back(&note);
  // Sorting by id makes the numbering of equal titles independent of the order in which the caller
  // passes the notes. Pointers are sorted so that no note is copied.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Note* a, const Note* b) { return a->id < b->id; });

  const std::string tagKey = tag ? CanonicalKey::make(*tag) : std::string();
  for (const Note* notePointer : ordered) {
    const Note& note = *notePointer;
    // Cancellation is noticed between notes; once begun, a note loads all its attachments first.
    throwIfCancelled(stop);
    // One locked note fails the whole batch, whereas ExportPlan lists it as skipped and goes on.
    if (note.isLocked) throw StoreError::noteLocked(note.id);

    ExportNode* folder = &root;
    std::string folderPath;
    if (tag) {
      std::vector<std::string> matching;
      for (const std::string& noteTag : NoteParser::metadata(note.text).tags) {
        const std::string key = CanonicalKey::make(noteTag);
        if (key == tagKey ||
            (key.size() > tagKey.size() && key.compare(0, tagKey.size(), tagKey) == 0 &&
             key[tagKey.size()] == '/'))
          matching.push_back(noteTag);
      }
      // The deepest matching tag comes first, and equal depths are ordered by their bytes. With
      // the tag "work", a note tagged "work/a" and "work/b/c" goes only into work/b/c, unlike in
      // ExportPlan::make, which can place a note several times.
      std::stable_sort(matching.begin(), matching.end(),
                       [](const std::string& a, const std::string& b) {
                         const std::size_t da = components(a).size();
                         const std::size_t db = components(b).size();
                         return da != db ? da > db : a < b;
                       });
      // A note without a matching tag is filed under the requested tag itself.
      std::vector<std::string> parts = components(matching.empty() ? *tag : matching.front());
      // Components beyond the depth limit are dropped, so a deeper note lands in the folder at
      // level 32.
      if (parts.size() > kTagDepth) parts.resize(kTagDepth);
      std::string tagPathKey;
      for (const std::string& part : parts) {
        tagPathKey += "/" + part;
        auto known = folderIndex.find(tagPathKey);
        if (known != folderIndex.end()) {
          if (auto node = folderNodes.find(known->second); node != folderNodes.end()) {
            // Node and path advance together, since the next component is looked up or created
            // below both.
            folder = node->second;
            folderPath = known->second;
            continue;
          }
        }
        // Different components can clean to the same name: "a:b" and "a-b" under one parent become
        // "a-b" and "a-b (2)".
        const std::string name = uniqueFolderName(fileStem(part), *folder);
        folder = &folder->add(ExportNode::directory(name));
        folderPath += "/" + name;
        folderIndex[tagPathKey] = folderPath;
        folderNodes[folderPath] = folder;
      }
    }

    const std::string extension = format == BatchFormat::textBundle
                                      ? std::string(".textbundle")
                                      : "." + markdownExtension.value_or("md");
    const std::string base = fileStem(note.title);
    std::string candidate = base;
    // The file name and the matching ".assets" name must both be free, so that neither add below
    // replaces a child. As n is raised before use, a second "Plan" becomes "Plan (2)".
    for (std::int64_t n = 1; collides(*folder, nameKey(candidate + extension)) ||
                             collides(*folder, nameKey(candidate + ".assets"));) {
      ++n;
      candidate = base + " (" + std::to_string(n) + ")";
    }
    // folderPath starts with "/", which is cut off here: "/work/a" gives "work/a/Plan.md".
    paths[(folderPath.empty() ? std::string() : folderPath.substr(1) + "/") + candidate +
          extension] = note.id;

    std::vector<ExportNode> attachments;
    for (const std::string& filename : attachmentNames(note.text)) {
      const std::optional<fs::path> location = attachmentURL(note.id, filename);
      if (!location) throw NoteExportError::attachmentMissing(filename);
      struct stat info {};
      // lstat does not follow a symbolic link, so a link is refused as not being a regular file.
      if (::lstat(location->c_str(), &info) != 0)
        throw fs::filesystem_error("cannot examine the attachment", *location,
                                   std::error_code(errno, std::generic_category()));
      if (!S_ISREG(info.st_mode)) throw NoteExportError::unsupportedFile();
      // The limit covers the attachments of all notes together. With a limit of 100 and 70 used,
      // 30 bytes still fit and 31 do not. The size is tested before reading to avoid loading a
      // large file, and again on the bytes read, because the file may have grown in between.
      const std::int64_t remaining = byteLimit - attachmentBytes;
      if (info.st_size > remaining) throw NoteExportError::tooLarge();
      std::string bytes = readFile(*location);
      if (static_cast<std::int64_t>(bytes.size()) > remaining) throw NoteExportError::tooLarge();
      attachmentBytes += static_cast<std::int64_t>(bytes.size());
      attachments.push_back(ExportNode::file(filename, std::move(bytes)));
    }

    if (format == BatchFormat::textBundle) {
      ExportNode entry = bundle(note, std::move(attachments));
      // The name has to be set before add, which uses it as the key.
      entry.preferredFilename = candidate + extension;
      folder->add(std::move(entry));
    } else {
      folder->add(
          ExportNode::file(candidate + extension, markdownText(note.text, candidate + ".assets/")));
      // Unlike in a bundle, the assets folder is made only when there is something to put in it.
      if (!attachments.empty()) {
        ExportNode& assets = folder->add(ExportNode::directory(candidate + ".assets"));
        for (ExportNode& file : attachments) assets.add(std::move(file));
      }
    }
  }
  return root;
}

ExportNode NoteExport::exportBatch(const std::vector<Note>& notes, BatchFormat format,
                                   const std::optional<std::string>& tag,
                                   const std::optional<std::string>& markdownExtension,
                                   const AttachmentResolver& attachmentURL) {
  // For callers that do not need to know which file came from which note; the map is discarded.
  std::map<std::string, std::string> paths;
  return exportBatch(notes, format, tag, markdownExtension, paths, attachmentURL);
}

ExportNode NoteExport::textBundle(const Note& note, const FileResolver& attachmentURL) {
  if (note.isLocked) throw StoreError::noteLocked(note.id);
  std::vector<ExportNode> attachments;
  for (const std::string& filename : attachmentNames(note.text)) {
    const std::optional<fs::path> location = attachmentURL(filename);
    if (!location) throw NoteExportError::attachmentMissing(filename);
    // The node takes the name used in the note, not that of the resolved path, because the
    // rewritten links point to that name.
    attachments.push_back(ExportNode::file(filename, readFile(*location)));
  }
  return bundle(note, std::move(attachments));
}

ExportNode NoteExport::textBundle(const Note& note, const AttachmentStore& store) {
  // Here the file name comes before the note id, while the batch resolver takes the id first. Both
  // are strings, so the compiler would not notice a swap.
  return textBundle(note,
                    [&](const std::string& filename) { return store.fileURL(filename, note.id); });
}

}  // namespace kivo
