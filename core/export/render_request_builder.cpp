#include "export/render_request_builder.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "attachments/attachment_files.h"
#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "editor/theme.h"
#include "export/export_text.h"
#include "export/note_exporter.h"
#include "foundation/base64.h"
#include "parser/note_parser.h"
#include "store/wiki_link_resolver.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

struct LinkedFile {
  std::string name;
  std::optional<fs::path> url;
  std::optional<std::int64_t> size;
};

std::string enc(std::string_view text) {
  return AttachmentMarkdown::percentEncoded(text, unreservedURLCharacters);
}

const std::map<std::string, std::string>& inlineImageTypes() {
  static const std::map<std::string, std::string> types = {
      {"png", "image/png"}, {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"heic", "image/heic"}};
  return types;
}

std::optional<std::string> readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::string> lowerExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

}  // namespace

RenderRequest RenderRequestBuilder::request(const Note& note, RenderMode mode,
                                            const std::map<std::string, std::string>& theme,
                                            EditorAppearance appearance,
                                            const EditorTypography& typography,
                                            const AttachmentSources& sources,
                                            const WikiLinkTargets& targets, bool keepTags) const {
  if (note.isLocked) throw ExportError::noteLocked(note.id);

  RenderRequest request;
  request.noteId = note.id;
  request.title = note.title;
  request.text = keepTags ? note.text : ExportText::removingTags(note.text);
  request.mode = mode;
  request.theme = validateThemeVariables(theme);
  request.appearance = appearance;
  request.typography = typography.sanitized();
  const NoteMetadata metadata = NoteParser::metadata(request.text);

  std::vector<LinkedFile> linked;
  if (!metadata.attachments.empty()) {
    struct Row {
      std::string filename;
      std::optional<std::int64_t> byteSize;
    };
    std::map<std::string, Row> rows = store.db().read([&](Connection& connection) {
      std::map<std::string, Row> found;
      auto statement = connection.prepare(
          "SELECT filename, filenameKey, byteSize FROM attachment WHERE noteId = ? AND "
          "deletedAt IS NULL");
      statement.bindAll(note.id);
      while (statement.step())
        found[statement.columnText(1)] =
            Row{statement.columnText(0), statement.column<std::optional<std::int64_t>>(2)};
      return found;
    });
    const AttachmentStore attachments(paths, store.db());
    std::set<std::string> seen;
    for (const AttachmentRef& ref : metadata.attachments) {
      if (!seen.insert(ref.filename).second) continue;
      auto row = rows.find(AttachmentFiles::filenameKey(ref.filename));
      if (row == rows.end()) continue;
      LinkedFile file{ref.filename, attachments.fileURL(row->second.filename, note.id), {}};
      if (!file.url) file.url = attachments.fileURL(ref.filename, note.id);
      file.size = row->second.byteSize;
      if (!file.size && file.url) {
        struct stat info {};
        if (::stat(file.url->c_str(), &info) == 0) file.size = info.st_size;
      }
      linked.push_back(std::move(file));
    }
  }

  for (const LinkedFile& file : linked) {
    const std::string relative = enc(sources.folder) + "/" + enc(file.name);
    switch (sources.kind) {
      case AttachmentSources::Kind::relative:
        request.attachmentSources[file.name] = relative;
        break;
      case AttachmentSources::Kind::inlineImages: {
        const auto extension = lowerExtension(file.name);
        const auto type =
            extension ? inlineImageTypes().find(*extension) : inlineImageTypes().end();
        if (type == inlineImageTypes().end()) {
          request.attachmentSources[file.name] = relative;
        } else if (auto bytes = file.url ? readWhole(*file.url) : std::nullopt) {
          request.attachmentSources[file.name] =
              "data:" + type->second + ";base64," + base64Encode(*bytes);
        }
        break;
      }
      case AttachmentSources::Kind::assetURLs:
        request.attachmentSources[file.name] =
            "morvelin-asset://attachment/" + enc(note.id) + "/" + enc(file.name);
        break;
      case AttachmentSources::Kind::none:
        break;
    }
  }
  request.attachmentSizes.emplace();
  for (const LinkedFile& file : linked)
    if (file.size) (*request.attachmentSizes)[file.name] = *file.size;

  request.wikiLinks.reserve(metadata.wikiLinks.size());
  for (const WikiLinkRef& link : metadata.wikiLinks) {
    if (targets.kind == WikiLinkTargets::Kind::none) {
      request.wikiLinks.emplace_back();
      continue;
    }
    const auto target = store.db().read([&](Connection& connection) {
      return WikiLinkResolver::resolve(link, note.id, connection);
    });
    std::string href;
    if (target) {
      const std::string heading =
          target->headingOrdinal ? "#h-" + std::to_string(*target->headingOrdinal + 1) : "";
      if (target->noteId == note.id) {
        href = heading;
      } else if (targets.kind == WikiLinkTargets::Kind::exported) {
        if (auto prefix = targets.hrefs.find(target->noteId); prefix != targets.hrefs.end())
          href = prefix->second + heading;
      }
    }
    if (href.empty()) {
      request.wikiLinks.emplace_back();
    } else {
      request.wikiLinks.push_back(RenderWikiLink{href});
    }
  }
  return request;
}

}  // namespace kivo
