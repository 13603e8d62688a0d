// One Notion page (Markdown, HTML or a database's CSV) into one note.
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "foundation/canonical_key.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/filename_key.h"
#include "foundation/text_normalization.h"
#include "importing/html_to_markdown.h"
#include "importing/notion_importer.h"
#include "parser/scalar_text.h"
#include "parser/tag_scanner.h"
#include "store/import_records.h"
#include "store/note_store.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kLargestPage = 134'217'728;
constexpr HTMLToMarkdown::ImageLimits kPageImageLimits{33'554'432, 134'217'728};

}  // namespace

void NotionImporter::importPage(const Page& page, const std::vector<Page>& pages,
                                const PageIndex& index, const FileImportOptions& options,
                                std::int64_t& copiedBytes, FileImportReport& report) const {
  struct stat status;
  if (::stat(page.url.c_str(), &status) == 0 && status.st_size > kLargestPage)
    throw FileImportError::tooLarge();
  const FileImporter::DecodedText decoded =
      FileImporter::decodeText(FileImporter::readNoteFile(page.url));
  std::vector<std::string> warnings;
  if (decoded.usedFallback)
    warnings.push_back(page.label + ": not valid UTF-8, read as Windows-1252");

  const fs::path folder = detail::standardized(page.url).parent_path();
  std::int64_t outsideLinks = 0;
  std::string text;
  std::vector<ImportedAttachment> attachments;
  switch (page.kind) {
    case Kind::markdown:
      text = rewriteMarkdownLinks(TextNormalization::normalizeLineEndings(decoded.text), folder,
                                  index, outsideLinks);
      break;
    case Kind::html: {
      const Resolver resolve = [&](std::string_view destination) {
        return resolvePageLink(destination, folder, index);
      };
      HTMLToMarkdown::Result converted =
          HTMLToMarkdown::convert(rewriteHTMLAnchors(decoded.text, resolve, outsideLinks),
                                  kPageImageLimits, std::nullopt, false, true);
      for (const std::string& warning : converted.warnings)
        warnings.push_back(page.label + ": " + warning);
      if (converted.oversizedImages > 0)
        warnings.push_back(page.label + ": " + std::to_string(converted.oversizedImages) +
                           " embedded image(s) too large, left out");
      attachments = std::move(converted.images);
      text = TextNormalization::normalizeLineEndings(std::move(converted.markdown));
      break;
    }
    case Kind::csv:
      text = csvTable(TextNormalization::normalizeLineEndings(decoded.text), page, index);
      break;
  }
  if (outsideLinks > 0)
    warnings.push_back(page.label + ": " + std::to_string(outsideLinks) +
                       " link(s) to pages outside this export left as they were");
  if (trimWhitespace(text).empty()) {
    ++report.skipped;
    report.warnings.push_back(page.label + ": empty, skipped");
    return;
  }

  if (page.kind != Kind::csv) {
    std::set<std::string> usedKeys;
    for (const ImportedAttachment& image : attachments)
      usedKeys.insert(FilenameKey::make(image.filename));
    const std::int64_t left = std::max<std::int64_t>(attachmentLimits.total - copiedBytes, 0);
    AttachmentLinkRewriter rewriter(
        folder, detail::standardized(page.root), nullptr, std::nullopt,
        AttachmentLinkRewriter::Limits{attachmentLimits.each,
                                       std::min(left, attachmentLimits.perNote)},
        false, std::move(usedKeys));
    text = rewriter.rewrite(text);
    copiedBytes += rewriter.copiedBytes;
    for (ImportedAttachment& attachment : rewriter.attachments)
      attachments.push_back(std::move(attachment));
    for (const std::string& warning : rewriter.warnings)
      warnings.push_back(page.label + ": " + warning);
  }

  text =
      appendTag(folderTag(page.chain), expandPageLinks(applyTitleHeading(page.title, text), pages));

  ImportedNoteDraft draft;
  draft.text = std::move(text);
  if (options.keepDates) {
    const auto [created, modified] = fileDates(page.url);
    draft.createdAt = std::min(created, modified);
    draft.modifiedAt = modified;
  } else {
    draft.createdAt = draft.modifiedAt = now_();
  }
  draft.location = NoteLocation::notes;
  const auto attachmentCount = static_cast<std::int64_t>(attachments.size());
  draft.attachments = std::move(attachments);
  const Note note = ImportRecords::importNote(store_, draft);
  ++report.created;
  report.createdNoteIds.push_back(note.id);
  report.attachmentsCopied += attachmentCount;
  for (std::string& warning : warnings) report.warnings.push_back(std::move(warning));
}

std::pair<Timestamp, Timestamp> NotionImporter::fileDates(const fs::path& url) const {
  return FileImporter::fileDates(url, now_);
}

std::string NotionImporter::applyTitleHeading(std::string_view title, std::string_view text) {
  std::string heading = "# ";
  for (char c : title) {
    if (c == '#') heading.push_back('\\');
    heading.push_back(c);
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto trimmedBlanks = [](std::string_view line) {
    return trimmed(line, [](char32_t c) { return c == U' ' || c == U'\t'; });
  };
  std::size_t first = 0;
  while (first < lines.size() && trimmedBlanks(lines[first]).empty()) ++first;
  if (first == lines.size()) return heading + "\n";
  std::string out;
  if (trimmedBlanks(lines[first]).starts_with("# ")) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out.push_back('\n');
      if (i == first && trimmedBlanks(lines[i]) != heading) {
        out += heading;
      } else {
        out += lines[i];
      }
    }
    return out;
  }
  out = heading + "\n\n";
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string NotionImporter::tagSafeText(std::string_view text) {
  std::string out;
  for (char32_t c : decodeScalars(text)) {
    const bool keeps =
        u_isalpha(static_cast<UChar32>(c)) ||
        u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE ||
        c == U' ' || c == U'-' || c == U'_';
    appendUtf8(out, keeps ? c : U' ');
  }
  // Words split on spaces only, joined with one space.
  std::string collapsed;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find(' ', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) {
      if (!collapsed.empty()) collapsed.push_back(' ');
      collapsed.append(out, start, end - start);
    }
    start = end + 1;
  }
  return collapsed;
}

std::string NotionImporter::folderTag(const std::vector<std::string>& chain) {
  auto pathOf = [&](bool safe) {
    std::string path = "notion";
    for (const std::string& title : chain) {
      const std::string part = safe ? tagSafeText(title) : title;
      if (!part.empty()) path += "/" + part;
    }
    return path;
  };
  for (bool safe : {false, true}) {
    const std::string path = pathOf(safe);
    for (const std::string& attempt : {"#" + path, "#" + path + "#"}) {
      const std::vector<std::string> names = TagScanner::tagNames(attempt);
      if (names.size() == 1 && names.front() == path) return attempt;
    }
  }
  return "#notion";
}

std::string NotionImporter::appendTag(std::string_view tag, std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + "\n\n" + std::string(tag);
}

std::vector<std::vector<std::string>> NotionImporter::parseCSV(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool rowStarted = false;    // something was read since the last row end
  bool fieldStarted = false;  // the current field has read a character
  bool quoted = false;
  auto endRow = [&] {
    row.push_back(std::move(field));
    field.clear();
    if (!(row.size() == 1 && row.front().empty())) rows.push_back(std::move(row));
    row.clear();
    rowStarted = fieldStarted = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    rowStarted = true;
    if (quoted) {
      if (c != '"') {
        field.push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      fieldStarted = false;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      endRow();
    } else if (c == '"' && !fieldStarted) {
      quoted = true;
      fieldStarted = true;
    } else {
      field.push_back(c);
      fieldStarted = true;
    }
  }
  if (rowStarted) endRow();
  return rows;
}

std::string NotionImporter::tableCell(std::string_view field) {
  std::string out;
  for (char c : trimWhitespace(field)) {
    if (c == '\n') {
      out += "<br>";
    } else if (c == '|') {
      out += "\\|";
    } else {
      out.push_back(c);
    }
  }
  std::string cell;
  cell.reserve(out.size());
  std::size_t i = 0;
  char32_t previous = 0;
  bool atStart = true;
  while (i < out.size()) {
    std::size_t length = 1;
    const char32_t c = decodeScalarAt(out, i, length);
    if (c == U'#' && (atStart || previous == U'(' || isWhitespaceScalar(previous)))
      cell.push_back('\\');
    cell.append(out, i, length);
    previous = c;
    atStart = false;
    i += length;
  }
  return cell;
}

std::string NotionImporter::csvTable(std::string_view text, const Page& page,
                                     const PageIndex& index) {
  const std::vector<std::vector<std::string>> rows = parseCSV(text);
  if (rows.empty() || std::all_of(rows.front().begin(), rows.front().end(),
                                  [](const std::string& field) { return field.empty(); }))
    return {};
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  const fs::path folder = detail::standardized(page.url).parent_path();
  std::vector<const Indexes*> rowFolders;
  for (const std::string& stem : {page.rawStem, page.stem}) {
    const auto found = index.byFolder.find(detail::standardized(folder / stem).string());
    if (found != index.byFolder.end()) rowFolders.push_back(&found->second);
  }
  auto cells = [](const std::vector<std::string>& row) {
    std::vector<std::string> out;
    out.reserve(row.size());
    for (const std::string& field : row) out.push_back(tableCell(field));
    return out;
  };
  std::string out = "# " + page.title + "\n\n";
  out += HTMLToMarkdown::tableRow(cells(rows.front()), width) + "\n";
  out += HTMLToMarkdown::tableRow(std::vector<std::string>(width, "---"), width);
  for (std::size_t r = 1; r < rows.size(); ++r) {
    std::vector<std::string> row = cells(rows[r]);
    const std::string key = CanonicalKey::make(trimWhitespace(rows[r].front()));
    for (const Indexes* pagesHere : rowFolders) {
      const auto found = pagesHere->find(key);
      if (found == pagesHere->end()) continue;
      row.front() = placeholder(found->second);
      break;
    }
    out += "\n" + HTMLToMarkdown::tableRow(row, width);
  }
  return out;
}

std::optional<std::string> NotionImporter::htmlTitle(std::string_view html) {
  const std::string lower = detail::lowercased(html);
  const std::size_t open = lower.find("<title>");
  if (open == std::string::npos) return std::nullopt;
  const std::size_t start = open + 7;
  const std::size_t close = lower.find("</title>", start);
  if (close == std::string::npos) return std::nullopt;
  return decodeBasicEntities(html.substr(start, close - start));
}

}  // namespace kivo
