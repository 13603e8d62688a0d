#include "importing/evernote_importer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "attachments/attachment_files.h"
#include "attachments/attachment_markdown.h"
#include "crypto/digest.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "foundation/search_unicode.h"
#include "foundation/utf8.h"
#include "importing/evernote_markers.h"
#include "importing/folder_tag.h"
#include "importing/html_to_markdown.h"
#include "store/import_records.h"
#include "store/note_store.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxResourceNameBytes = 200;
constexpr std::size_t kCountChunk = 1'048'576;
constexpr std::string_view kMissingAttachment = "[Evernote attachment not imported]";
constexpr std::string_view kEncryptedText = "[Encrypted Evernote text not imported]";
// Images embedded in one note body: each decoded image, and all of them together.
constexpr HTMLToMarkdown::ImageLimits kEmbeddedImageLimits{32 * ENEXLimits::mebibyte,
                                                           128 * ENEXLimits::mebibyte};

std::string megabytes(std::int64_t bytes) {
  return std::to_string(bytes / ENEXLimits::mebibyte) + " MB";
}
std::string gigabytes(std::int64_t bytes) {
  return std::to_string(bytes / (1'024 * ENEXLimits::mebibyte)) + " GB";
}

// A regular file opened for reading, or -1. Opening does not block on a FIFO put in its place.
int openRegularFile(const fs::path& url) {
  const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::ptrdiff_t readSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::string mimeExtension(std::string_view mime) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kExtensions = {{
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/heic", "heic"},
      {"image/svg+xml", "svg"},
      {"image/tiff", "tiff"},
      {"image/bmp", "bmp"},
      {"application/pdf", "pdf"},
      {"text/plain", "txt"},
      {"audio/mpeg", "mp3"},
      {"audio/wav", "wav"},
      {"audio/x-m4a", "m4a"},
      {"audio/mp4", "m4a"},
      {"video/mp4", "mp4"},
      {"video/quicktime", "mov"},
      {"application/zip", "zip"},
  }};
  const std::string key = detail::asciiLowered(mime);
  for (const auto& [type, extension] : kExtensions)
    if (type == key) return std::string(extension);
  return "bin";
}

// Drops the last scalar of a UTF-8 text.
void dropLastScalar(std::string& text) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size(); i += detail::decodeUtf8(text, i).length) last = i;
  text.resize(last);
}

bool isControlScalar(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string count(std::int64_t n) { return std::to_string(n); }

}  // namespace

struct EvernoteImporter::Context {
  FileImportReport& report;
  std::optional<std::string> notebookTag;
  std::string label;
  bool keepDates = false;
};

EvernoteImporter::EvernoteImporter(NoteStore& store, AppPaths paths, std::function<Timestamp()> now)
    : store_(store), paths_(std::move(paths)), now_(std::move(now)) {}

FileImportReport EvernoteImporter::importFile(const fs::path& url, const FileImportOptions& options,
                                              const Progress& progress,
                                              const IsCancelled& isCancelled) {
  paths_.createDirectories();
  const std::string label = url.filename().string();
  UniqueFd file(openRegularFile(url));
  if (file.get() < 0) {
    FileImportReport report;
    report.errors.push_back(label + ": not found");
    return report;
  }
  const std::string notebook = AttachmentFiles::splitExtension(label).first;
  const std::int64_t expected = countNotes(url);
  return run([&file](char* buffer, std::size_t size) { return readSome(file.get(), buffer, size); },
             notebook, label, expected, options, progress, isCancelled);
}

std::int64_t EvernoteImporter::countNotes(const fs::path& url) {
  UniqueFd file(openRegularFile(url));
  if (file.get() < 0) return 0;
  static constexpr std::string_view kTag = "<note>";
  constexpr std::size_t kCarry = kTag.size() - 1;
  std::string window(kCarry + kCountChunk, '\0');
  std::size_t kept = 0;
  std::int64_t found = 0;
  for (;;) {
    const std::ptrdiff_t n = readSome(file.get(), window.data() + kept, kCountChunk);
    if (n <= 0) break;
    const std::string_view text(window.data(), kept + static_cast<std::size_t>(n));
    for (std::size_t at = text.find(kTag); at != std::string_view::npos;
         at = text.find(kTag, at + kTag.size()))
      ++found;
    // The last bytes may start an occurrence that the next chunk completes; they cannot hold a
    // whole one, so nothing is counted twice.
    kept = std::min(kCarry, text.size());
    std::memmove(window.data(), text.data() + text.size() - kept, kept);
  }
  return found;
}

FileImportReport EvernoteImporter::run(const ENEXReader::Source& source,
                                       const std::string& notebook, const std::string& label,
                                       std::int64_t expected, const FileImportOptions& options,
                                       const Progress& progress, const IsCancelled& isCancelled) {
  FileImportReport report;
  Context context{report, std::nullopt, label, options.keepDates};
  if (!notebook.empty()) {
    context.notebookTag = folderTag({"evernote", notebook});
    if (!context.notebookTag)
      report.warnings.push_back(label + ": the notebook name cannot become a tag, left out");
  }
  if (progress) progress(0, expected);
  std::int64_t n = 0;
  ENEXReader reader(limits, decoder, [&](ENEXNote note) {
    if (isCancelled && isCancelled()) {
      report.wasCancelled = true;
      return false;
    }
    ++n;
    importNote(std::move(note), n, context);
    if (progress) progress(n, std::max(expected, n));
    return true;
  });
  reader.parse(source);
  if (reader.tooDeep()) {
    report.errors.push_back(label + ": the file is nested too deeply (over " +
                            count(ENEXReader::kMaxDepth) + " levels), reading stopped");
  } else if (reader.notEnex()) {
    report.errors.push_back(label + ": not an Evernote export (ENEX) file");
  } else if (reader.failure()) {
    report.errors.push_back(
        label + ": the file is not valid XML (line " + count(reader.failure()->line) + ", code " +
        count(reader.failure()->code) + "); notes before that point were imported");
  }
  Log::of("import").info("evernote import: created " + count(report.created) + ", skipped " +
                         count(report.skipped) + ", attachments " +
                         count(report.attachmentsCopied) + ", warnings " +
                         count(static_cast<std::int64_t>(report.warnings.size())) + ", errors " +
                         count(static_cast<std::int64_t>(report.errors.size())));
  return report;
}

void EvernoteImporter::importNote(ENEXNote note, std::int64_t n, Context& context) {
  FileImportReport& report = context.report;
  const std::string prefix = context.label + ": note " + count(n);
  if (note.contentTooLarge) {
    report.errors.push_back(prefix + ": the note body is too large (over " +
                            megabytes(ENEXLimits::standardContent) + ")");
    return;
  }
  const MarkedENML marked = markENML(note.content);
  note.content = std::string();
  HTMLToMarkdown::Result converted =
      HTMLToMarkdown::convert(marked.html, kEmbeddedImageLimits, std::nullopt, false, true);

  std::vector<std::string> warnings;
  for (const std::string& warning : converted.warnings) warnings.push_back(prefix + ": " + warning);
  if (converted.oversizedImages > 0)
    warnings.push_back(prefix + ": " + count(converted.oversizedImages) +
                       " embedded image(s) too large, left out");

  struct StoredResource {
    std::string name;
    bool isImage = false;
  };
  std::set<std::string> usedNames;
  for (const ImportedAttachment& image : converted.images)
    usedNames.insert(AttachmentFiles::filenameKey(image.filename));
  std::vector<ImportedAttachment> attachments = std::move(converted.images);
  std::map<std::string, StoredResource> stored;
  std::vector<std::string> storingOrder;
  for (ENEXResource& resource : note.resources) {
    if (!resource.data) {
      std::string reason = "its data could not be decoded";
      if (resource.skip == ENEXSkip::tooLarge)
        reason = "larger than the " + megabytes(ENEXLimits::standardResource) + " limit";
      if (resource.skip == ENEXSkip::overBudget)
        reason =
            "the " + gigabytes(ENEXLimits::standardRun) + " total limit of the run was reached";
      warnings.push_back(prefix + ": an attachment was not imported (" + reason + ")");
      continue;
    }
    std::string hash = hexDigest(md5(*resource.data));
    if (stored.contains(hash)) continue;
    const std::string base = resourceFileName(resource.fileName, resource.mime, hash);
    std::string name = base;
    for (int k = 2; !usedNames.insert(AttachmentFiles::filenameKey(name)).second; ++k)
      name = AttachmentFiles::numberedName(base, k);
    const bool isImage = detail::asciiLowered(resource.mime).starts_with("image/") &&
                         AttachmentMarkdown::isImage(name);
    stored.emplace(hash, StoredResource{name, isImage});
    storingOrder.push_back(hash);
    attachments.push_back(ImportedAttachment{name, std::move(*resource.data), std::nullopt});
  }

  const std::string expanded = expandTodoMarkers(converted.markdown);
  std::string text;
  text.reserve(expanded.size());
  std::set<std::string> referenced;
  std::int64_t missing = 0;
  std::size_t at = 0;
  while (const std::optional<ENMLMarker> marker = findENMLMarker(expanded, at, "zqmedia")) {
    text.append(expanded, at, marker->begin - at);
    at = marker->end;
    // More digits than any index can have never name a hash.
    std::size_t index = marked.media.size();
    if (marker->digits.size() <= 9) index = std::stoul(std::string(marker->digits));
    const auto resource =
        index < marked.media.size() ? stored.find(marked.media[index]) : stored.end();
    if (resource == stored.end()) {
      text += kMissingAttachment;
      ++missing;
      continue;
    }
    referenced.insert(resource->first);
    text += attachmentMarkdown(resource->second.name, resource->second.isImage);
  }
  text.append(expanded, at);
  for (std::size_t crypt = text.find("ZQCRYPTZQ"); crypt != std::string::npos;
       crypt = text.find("ZQCRYPTZQ", crypt + kEncryptedText.size()))
    text.replace(crypt, 9, kEncryptedText);
  if (missing > 0)
    warnings.push_back(prefix + ": " + count(missing) +
                       " attachment(s) are not in the export, marked in the text");
  if (marked.encrypted > 0)
    warnings.push_back(prefix + ": " + count(marked.encrypted) +
                       " encrypted section(s) not imported");
  std::string unreferenced;
  for (const std::string& hash : storingOrder) {
    if (referenced.contains(hash)) continue;
    const StoredResource& resource = stored.at(hash);
    if (!unreferenced.empty()) unreferenced += '\n';
    unreferenced += attachmentMarkdown(resource.name, resource.isImage);
  }
  if (!unreferenced.empty()) text += (text.empty() ? "" : "\n\n") + unreferenced;

  const std::string title = collapseWhitespace(note.title);
  if (!title.empty())
    text = text.empty() ? "# " + title : FileImporter::addTitleHeading(title, text);
  const std::string sourceURL = collapseWhitespace(note.sourceURL);
  if (!sourceURL.empty()) text += (text.empty() ? "" : "\n\n") + ("Source: " + sourceURL);
  if (trimmed(text, isWhitespaceScalar).empty()) {
    ++report.skipped;
    report.warnings.push_back(prefix + ": empty, skipped");
    return;
  }

  std::vector<std::string> kept;
  std::set<std::string> keptKeys;
  std::int64_t untaggable = 0;
  auto keep = [&](const std::string& tag) {
    if (keptKeys.insert(detail::searchLowercased(tag)).second) kept.push_back(tag);
  };
  for (const std::string& name : note.tags) {
    if (const std::optional<std::string> tag = folderTag({name}))
      keep(*tag);
    else
      ++untaggable;
  }
  if (context.notebookTag) keep(*context.notebookTag);
  if (untaggable > 0)
    warnings.push_back(prefix + ": " + count(untaggable) + " tag(s) cannot become a tag, left out");
  if (!kept.empty()) {
    text += "\n\n";
    for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? " " : "") + kept[i];
  }

  const std::optional<Timestamp> created = parseENEXDate(note.created);
  const std::optional<Timestamp> updated = parseENEXDate(note.updated);
  ImportedNoteDraft draft;
  if (context.keepDates) {
    draft.modifiedAt = updated ? *updated : created ? *created : now_();
    draft.createdAt = std::min(created.value_or(draft.modifiedAt), draft.modifiedAt);
  } else {
    draft.createdAt = draft.modifiedAt = now_();
  }
  draft.text = std::move(text);
  const auto attachmentCount = static_cast<std::int64_t>(attachments.size());
  draft.attachments = std::move(attachments);
  try {
    ImportRecords::importNote(store_, draft);
  } catch (const std::exception& error) {
    report.errors.push_back(prefix + ": " + FileImporter::errorMessage(error));
    return;
  }
  ++report.created;
  report.attachmentsCopied += attachmentCount;
  for (std::string& warning : warnings) report.warnings.push_back(std::move(warning));
}

std::string EvernoteImporter::resourceFileName(const std::optional<std::string>& fileName,
                                               std::string_view mime, std::string_view hash) {
  const std::string extension = mimeExtension(mime);
  const std::string fallback = std::string(hash) + "." + extension;
  std::string cleaned;
  const std::string_view given = fileName ? std::string_view(*fileName) : std::string_view();
  for (std::size_t i = 0; i < given.size();) {
    const detail::Utf8Scalar scalar = detail::decodeUtf8(given, i);
    if (scalar.value == '/' || scalar.value == '\\' || isControlScalar(scalar.value))
      cleaned += '-';
    else
      cleaned.append(given.substr(i, scalar.length));
    i += scalar.length;
  }
  std::string name(trimmed(cleaned, isWhitespaceScalar));
  name.erase(0, name.find_first_not_of('.'));
  if (name.empty()) return fallback;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) name += "." + extension;
  const std::size_t split = name.rfind('.');
  std::string base = name.substr(0, split);
  const std::string own = name.substr(split);  // with its dot
  while (base.size() + own.size() > kMaxResourceNameBytes && !base.empty()) dropLastScalar(base);
  return base.empty() ? fallback : base + own;
}

std::string EvernoteImporter::attachmentMarkdown(std::string_view name, bool isImage) {
  const std::string target = AttachmentMarkdown::percentEncoded(name, unreservedURLCharacters);
  if (isImage) return "![](" + target + ")";
  std::string label;
  for (const char c : name) {
    if (c == '[' || c == ']') label += '\\';
    label += c;
  }
  const bool pdf = detail::asciiLowered(AttachmentFiles::splitExtension(name).second) == "pdf";
  return "[" + label + "](" + target + ") " +
         (pdf ? R"(<!-- {"preview":"true","embed":"true"} -->)" : R"(<!-- {"embed":"true"} -->)");
}

std::optional<Timestamp> EvernoteImporter::parseENEXDate(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = from; i < from + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
  const auto hour = number(9, 2), minute = number(11, 2), second = number(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  using namespace std::chrono;
  // Days past the end of the month roll over into the next, as the calendar does.
  const sys_days date = sys_days(std::chrono::year(*year) / *month / 1) + days(*day - 1);
  return Timestamp(date + hours(*hour) + minutes(*minute) + seconds(*second));
}

}  // namespace kivo
