// HTML, RTF and RTFD documents picked for import: sizes and packages are checked from file
// properties before anything is read, then the document is converted to Markdown.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/filename_key.h"
#include "foundation/text_normalization.h"
#include "importing/attributed_string_to_markdown.h"
#include "importing/file_importer.h"
#include "importing/html_to_markdown.h"
#include "importing/rtf_reader.h"
#include "parser/scalar_text.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDocumentLimit = 134'217'728;    // 128 MiB
constexpr std::int64_t kPackageFileLimit = 33'554'432;  // 32 MiB
constexpr std::int64_t kPackageFiles = 10'000;
constexpr int kPackageDepth = 8;
const HTMLToMarkdown::ImageLimits kHTMLImageLimits{33'554'432, 134'217'728};

// The names in a folder, hidden ones included, in byte order; nothing when it cannot be listed.
std::optional<std::vector<std::string>> entryNames(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A file the package's text names: a regular file inside the package, never through a link.
std::optional<std::string> packageFile(const fs::path& package, const std::string& name) {
  if (name.empty() || name.starts_with("/")) return std::nullopt;
  const fs::path path = detail::standardized(package / name);
  if (!detail::isInside(path, package) || path == package) return std::nullopt;
  for (fs::path step = path.parent_path(); step != package && detail::isInside(step, package);
       step = step.parent_path()) {
    struct stat status;
    if (::lstat(step.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  }
  return detail::readRegularFile(path, static_cast<std::size_t>(kPackageFileLimit));
}

// The entries of an RTFD stored as one file, held to the limits of a package folder.
std::vector<RTFReader::FlatEntry> flatPackage(std::string_view bytes) {
  std::optional<std::vector<RTFReader::FlatEntry>> entries = RTFReader::flatPackageEntries(bytes);
  if (!entries) throw FileImportError::unreadableDocument();
  if (static_cast<std::int64_t>(entries->size()) > kPackageFiles)
    throw FileImportError::unsafePackage("it holds too many files");
  for (const RTFReader::FlatEntry& entry : *entries) {
    const std::int64_t limit = entry.name == "TXT.rtf" ? kDocumentLimit : kPackageFileLimit;
    if (static_cast<std::int64_t>(entry.contents.size()) > limit)
      throw FileImportError::unsafePackage("a file is too large (" + entry.name + ")");
  }
  return std::move(*entries);
}

}  // namespace

void FileImporter::checkPackage(const fs::path& url) {
  struct stat status;
  if (::lstat(url.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
    throw FileImportError::unsafePackage("the package is a symbolic link");
  std::optional<std::vector<std::string>> top = entryNames(url);
  if (!top) throw FileImportError::unsafePackage("the package could not be listed");

  // Depth first, each folder's entries in name order; no recursion.
  struct Pending {
    fs::path path;
    int level;
  };
  std::vector<Pending> work;
  const auto pushAll = [&](const fs::path& folder, const std::vector<std::string>& names,
                           int level) {
    for (auto name = names.rbegin(); name != names.rend(); ++name)
      work.push_back(Pending{folder / *name, level});
  };
  pushAll(url, *top, 1);
  std::int64_t files = 0;
  std::int64_t total = 0;
  while (!work.empty()) {
    const Pending entry = std::move(work.back());
    work.pop_back();
    if (::lstat(entry.path.c_str(), &status) != 0)
      throw FileImportError::unsafePackage("an item could not be examined");
    if (S_ISLNK(status.st_mode))
      throw FileImportError::unsafePackage("it contains a symbolic link");
    if (S_ISDIR(status.st_mode)) {
      if (entry.level > kPackageDepth)
        throw FileImportError::unsafePackage("folders are nested too deeply");
      std::optional<std::vector<std::string>> names = entryNames(entry.path);
      if (!names) throw FileImportError::unsafePackage("an item could not be examined");
      pushAll(entry.path, *names, entry.level + 1);
      continue;
    }
    if (!S_ISREG(status.st_mode))
      throw FileImportError::unsafePackage("it contains a special file");
    ++files;
    total += status.st_size;
    const std::string name = entry.path.filename().string();
    const std::int64_t limit =
        entry.level == 1 && name == "TXT.rtf" ? kDocumentLimit : kPackageFileLimit;
    if (files > kPackageFiles) throw FileImportError::unsafePackage("it holds too many files");
    if (status.st_size > limit)
      throw FileImportError::unsafePackage("a file is too large (" + name + ")");
    if (total > kDocumentLimit) throw FileImportError::unsafePackage("it is larger than 128 MB");
  }
}

void FileImporter::importDocument(const fs::path& url, DocumentFormat format,
                                  const std::string& label, Run& run) {
  if (format == DocumentFormat::html) return importHTML(url, label, run);
  const std::string title = AttachmentFiles::splitExtension(url.filename().string()).first;
  const auto dates = fileDates(url);

  struct stat status;
  const bool known = ::stat(url.c_str(), &status) == 0;
  const bool isFolder = known && S_ISDIR(status.st_mode);
  if (isFolder) checkPackage(url);
  if (known && !isFolder && status.st_size > kDocumentLimit) throw FileImportError::tooLarge();

  const fs::path package = detail::standardized(fs::absolute(url));
  std::optional<std::string> bytes = detail::readRegularFile(
      isFolder ? package / "TXT.rtf" : url, static_cast<std::size_t>(kDocumentLimit) + 1);
  if (!bytes) throw FileImportError::unreadableDocument();
  // The file may have grown since its size was read.
  if (static_cast<std::int64_t>(bytes->size()) > kDocumentLimit) throw FileImportError::tooLarge();
  RTFReader::FileResolver files;
  std::string_view rtf = *bytes;
  std::vector<RTFReader::FlatEntry> flat;
  if (isFolder) {
    files = [&package](const std::string& name) { return packageFile(package, name); };
  } else if (format == DocumentFormat::rtfd && RTFReader::isFlatPackage(*bytes)) {
    flat = flatPackage(*bytes);
    const auto text = std::find_if(flat.begin(), flat.end(),
                                   [](const auto& entry) { return entry.name == "TXT.rtf"; });
    if (text == flat.end()) throw FileImportError::unreadableDocument();
    rtf = text->contents;
    files = [&flat](const std::string& name) -> std::optional<std::string> {
      for (const RTFReader::FlatEntry& entry : flat)
        if (entry.name == name) return std::string(entry.contents);
      return std::nullopt;
    };
  }
  std::optional<AttributedString> styled = RTFReader::read(rtf, files);
  flat.clear();
  bytes.reset();
  if (!styled) throw FileImportError::unreadableDocument();

  HTMLToMarkdown::Result result = AttributedStringToMarkdown::convert(*styled);
  styled.reset();
  std::vector<std::string> noteWarnings;
  for (const std::string& warning : result.warnings) noteWarnings.push_back(label + ": " + warning);
  std::string text = TextNormalization::normalizeLineEndings(std::move(result.markdown));
  if (trimWhitespace(text).empty()) {
    ++run.report.skipped;
    run.report.warnings.push_back(label + ": empty, skipped");
    return;
  }
  if (run.options.titleFromFilename) text = addTitleHeading(title, text);
  // The images are bounded by the package limits, not by the run's attachment budget.
  storeNote(std::move(text), dates, BundleInfo{}, std::move(result.images), std::move(noteWarnings),
            run);
}

void FileImporter::importHTML(const fs::path& url, const std::string& label, Run& run) {
  const std::string title = AttachmentFiles::splitExtension(url.filename().string()).first;
  const auto dates = fileDates(url);
  struct stat status;
  if (::stat(url.c_str(), &status) == 0 && status.st_size > kDocumentLimit)
    throw FileImportError::tooLarge();
  std::string bytes = readNoteFile(url);
  if (static_cast<std::int64_t>(bytes.size()) > kDocumentLimit) throw FileImportError::tooLarge();

  std::vector<std::string> noteWarnings;
  DecodedText decoded = decodeText(bytes);
  bytes.clear();
  if (decoded.usedFallback)
    noteWarnings.push_back(label + ": not valid UTF-8, read as Windows-1252");
  HTMLToMarkdown::Result result =
      HTMLToMarkdown::convert(decoded.text, kHTMLImageLimits, std::nullopt, false, true);
  for (const std::string& warning : result.warnings) noteWarnings.push_back(label + ": " + warning);
  if (result.oversizedImages >= 1)
    noteWarnings.push_back(label + ": " + std::to_string(result.oversizedImages) +
                           " embedded image(s) too large, left out");
  std::string text = TextNormalization::normalizeLineEndings(std::move(result.markdown));
  if (trimWhitespace(text).empty()) {
    ++run.report.skipped;
    run.report.warnings.push_back(label + ": empty, skipped");
    return;
  }

  // Files the page shows by relative paths are copied; they never take an embedded image's name.
  std::set<std::string> usedKeys;
  for (const ImportedAttachment& image : result.images)
    usedKeys.insert(FilenameKey::make(image.filename));
  const fs::path folder = detail::standardized(fs::absolute(url)).parent_path();
  AttachmentLinkRewriter links =
      rewriter(folder, folder, nullptr, std::nullopt, run, std::move(usedKeys));
  text = links.rewrite(text);
  if (run.options.titleFromFilename) text = addTitleHeading(title, text);
  links.attachments.insert(links.attachments.begin(),
                           std::make_move_iterator(result.images.begin()),
                           std::make_move_iterator(result.images.end()));
  store(label, std::move(text), dates, BundleInfo{}, links, std::move(noteWarnings), run);
}

}  // namespace kivo
