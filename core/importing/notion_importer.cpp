// Notion exports: detection, archives under one budget, the walk of the page tree, titles and
// lookup tables, and the run that ties them together.
#include "importing/notion_importer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "foundation/canonical_key.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"
#include "importing/attachment_link_rewriter.h"
#include "importing/temporary_tree.h"
#include "parser/scalar_text.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTitleProbeBytes = 16'384;
constexpr std::int64_t kMaxWalkDepth = 64;
constexpr std::int64_t kMaxArchiveDepth = 2;  // roots deeper than this open no archive
constexpr std::size_t kMaxRoots = 1'000;

std::optional<NotionImporter::Kind> pageKind(std::string_view extension) {
  if (extension == "md") return NotionImporter::Kind::markdown;
  if (extension == "html" || extension == "htm") return NotionImporter::Kind::html;
  if (extension == "csv") return NotionImporter::Kind::csv;
  return std::nullopt;
}

// The name without its last extension ("a.b.md" gives "a.b"); a leading dot is no extension.
std::string stemOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string withoutAllSuffix(const std::string& stem) {
  return stem.ends_with("_all") ? stem.substr(0, stem.size() - 4) : stem;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBlank(char32_t c) { return c == U' ' || c == U'\t'; }

struct Item {
  std::string name;
  bool isFolder = false;
};

// The visible folders and regular files of `folder`, by name bytes; links and unreadable items
// are left out, and an unlistable folder is empty.
std::vector<Item> listItems(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(".") && name != "__MACOSX") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<Item> items;
  for (std::string& name : names) {
    struct stat status;
    if (::lstat((folder / name).c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      items.push_back({std::move(name), true});
    } else if (S_ISREG(status.st_mode)) {
      items.push_back({std::move(name), false});
    }
  }
  return items;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Page model

std::pair<std::string, std::optional<std::string>> NotionImporter::splitNotionId(
    std::string_view stem) {
  if (stem.size() < 32) return {std::string(stem), std::nullopt};
  const std::string_view digits = stem.substr(stem.size() - 32);
  if (!std::all_of(digits.begin(), digits.end(), isHexDigit)) return {std::string(stem), {}};
  const std::string_view before = stem.substr(0, stem.size() - 32);
  if (!before.empty() && before.back() != ' ') return {std::string(stem), std::nullopt};
  return {std::string(trimmed(before, isBlank)), detail::lowercased(digits)};
}

std::string NotionImporter::cleanTitle(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for (char c : text) mapped.push_back(c == '[' ? '(' : c == ']' ? ')' : c == '|' ? '-' : c);
  return collapseWhitespace(mapped);
}

std::string NotionImporter::chainTitle(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for (char c : text)
    mapped.push_back(c == '#' || c == '|' || c == '\\' ? ' ' : c == '/' ? '-' : c);
  return collapseWhitespace(mapped);
}

bool NotionImporter::isPartArchive(std::string_view name) {
  const std::string lower = detail::lowercased(name);
  if (!lower.ends_with(".zip")) return false;
  const std::string_view base = std::string_view(lower).substr(0, lower.size() - 4);
  const std::size_t at = base.rfind("part-");
  if (at == std::string_view::npos) return false;
  const std::string_view number = base.substr(at + 5);
  if (number.empty() ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return at == 0 || base[at - 1] == '-';
}

bool NotionImporter::hasMostlyNotionIds(const std::vector<Page>& pages) {
  std::size_t considered = 0;
  std::size_t withId = 0;
  for (const Page& page : pages) {
    if (page.kind == Kind::csv) continue;
    ++considered;
    if (page.id) ++withId;
  }
  return considered == 0 || withId * 2 > considered;
}

void NotionImporter::makeTitlesUnique(std::vector<Page>& pages) {
  std::set<std::string> taken;
  for (Page& page : pages) {
    std::string candidate = page.name;
    for (int counter = 2; taken.contains(CanonicalKey::make(candidate)); ++counter)
      candidate = page.name + " (" + std::to_string(counter) + ")";
    taken.insert(CanonicalKey::make(candidate));
    page.title = std::move(candidate);
  }
}

std::optional<std::string> NotionImporter::readTextPrefix(const fs::path& url) {
  std::optional<std::string> bytes = detail::readRegularFile(url, kTitleProbeBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  return encodeUtf8(decodeScalars(*bytes));
}

std::optional<std::string> NotionImporter::markdownTitle(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = trimWhitespace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (!line.starts_with("# ")) return std::nullopt;
    const std::size_t first = line.find_first_not_of("# ");
    if (first == std::string::npos) return std::string();
    const std::size_t last = line.find_last_not_of("# ");
    return line.substr(first, last - first + 1);
  }
  return std::nullopt;
}

void NotionImporter::resolveContentTitles(std::vector<Page>& pages) {
  for (Page& page : pages) {
    if (page.kind == Kind::csv) continue;
    const std::optional<std::string> prefix = readTextPrefix(page.url);
    if (!prefix) continue;
    const std::optional<std::string> title =
        page.kind == Kind::html ? htmlTitle(*prefix) : markdownTitle(*prefix);
    if (!title) continue;
    std::string cleaned = cleanTitle(*title);
    if (cleaned.empty()) continue;
    page.name = cleaned;
    page.title = std::move(cleaned);
  }
}

NotionImporter::PageIndex NotionImporter::indexPages(const std::vector<Page>& pages) {
  PageIndex index;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Page& page = pages[i];
    if (page.id) index.byId.emplace(*page.id, i);
    const fs::path path = detail::standardized(page.url);
    index.byPath[path.string()] = i;
    if (page.kind != Kind::csv)
      index.byFolder[path.parent_path().string()][CanonicalKey::make(page.stem)] = i;
  }
  return index;
}

// ---------------------------------------------------------------------------------------------
// The walk

void NotionImporter::scan(const fs::path& folder, const fs::path& root,
                          const std::vector<std::string>& chain, const std::string& label,
                          ScanResult& result, std::int64_t depth, std::int64_t fileBudget) {
  if (depth > kMaxWalkDepth || result.truncated) return;
  const std::vector<Item> items = listItems(folder);

  // Folded titles of the pages here, so that a folder beside its page names a parent page.
  std::set<std::string> titles;
  for (const Item& item : items) {
    if (item.isFolder) continue;
    const std::optional<Kind> kind = pageKind(detail::lowercasedExtension(item.name));
    if (!kind) continue;
    std::string stem = stemOf(item.name);
    if (*kind == Kind::csv) stem = withoutAllSuffix(stem);
    auto [title, id] = splitNotionId(stem);
    if (id || *kind == Kind::markdown) titles.insert(CanonicalKey::make(title));
  }

  for (const Item& item : items) {
    if (item.isFolder) continue;
    if (result.filesSeen >= fileBudget) {
      result.truncated = true;
      return;
    }
    ++result.filesSeen;
    const std::string extension = detail::lowercasedExtension(item.name);
    const fs::path url = folder / item.name;
    if (extension == "zip" &&
        (detail::lowercased(item.name).starts_with("export-") || isPartArchive(item.name))) {
      result.archives.push_back(url);
      continue;
    }
    const std::optional<Kind> kind = pageKind(extension);
    if (!kind) continue;
    const std::string rawStem = stemOf(item.name);
    auto [title, id] = splitNotionId(*kind == Kind::csv ? withoutAllSuffix(rawStem) : rawStem);
    if (*kind == Kind::csv && (!id || rawStem.ends_with("_all"))) continue;
    std::string name = cleanTitle(title);
    if (name.empty()) name = "Untitled";
    Page page;
    page.url = url;
    page.root = root;
    page.label = label + "/" + item.name;
    page.kind = *kind;
    page.id = std::move(id);
    page.name = name;
    page.title = std::move(name);
    page.chain = chain;
    page.stem = std::move(title);
    page.rawStem = rawStem;
    result.pages.push_back(std::move(page));
  }

  for (const Item& item : items) {
    if (!item.isFolder) continue;
    if (result.truncated) return;
    auto [title, id] = splitNotionId(item.name);
    std::vector<std::string> inner = chain;
    if (id || titles.contains(CanonicalKey::make(item.name))) {
      std::string element = chainTitle(title);
      if (!element.empty()) inner.push_back(std::move(element));
    }
    scan(folder / item.name, root, inner, label + "/" + item.name, result, depth + 1, fileBudget);
  }
}

// ---------------------------------------------------------------------------------------------
// Detection

std::optional<std::vector<std::string>> NotionImporter::listFolderNames(const fs::path& url) {
  std::vector<std::string> names;
  std::vector<fs::path> folders{url};
  const auto limit = static_cast<std::size_t>(defaultBudget.files);
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    for (const Item& item : listItems(folder)) {
      if (item.isFolder) {
        folders.push_back(folder / item.name);
        continue;
      }
      names.push_back(item.name);
      if (names.size() > limit) return names;
    }
  }
  return names;
}

std::optional<std::vector<std::string>> NotionImporter::listArchiveNames(const fs::path& url) {
  const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::string>> names;
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    try {
      const std::vector<SafeZip::Entry> entries =
          SafeZip::readDirectory(fd, static_cast<std::uint64_t>(status.st_size), std::nullopt,
                                 SafeZip::Limits::bulkImports);
      names.emplace();
      for (const SafeZip::Entry& entry : entries) {
        if (entry.isDirectory || std::find(entry.components.begin(), entry.components.end(),
                                           "__MACOSX") != entry.components.end())
          continue;
        names->push_back(entry.path);
      }
    } catch (const std::exception&) {
      names.reset();
    }
  }
  ::close(fd);
  return names;
}

bool NotionImporter::looksLikeNotionExport(const fs::path& url) {
  struct stat status;
  if (::stat(url.c_str(), &status) != 0) return false;
  const std::optional<std::vector<std::string>> names =
      S_ISDIR(status.st_mode) ? listFolderNames(url) : listArchiveNames(url);
  if (!names) return false;
  std::size_t pages = 0;
  std::size_t pagesWithId = 0;
  std::size_t parts = 0;
  std::size_t others = 0;
  for (const std::string& path : *names) {
    const std::string name = fs::path(path).filename().string();
    const std::string extension = detail::lowercasedExtension(name);
    if (extension == "md" || extension == "html" || extension == "htm") {
      ++pages;
      if (splitNotionId(stemOf(name)).second) ++pagesWithId;
    } else if (extension == "zip" && isPartArchive(name)) {
      ++parts;
    } else if (extension != "csv") {
      ++others;
    }
  }
  if (pages > 0) return pagesWithId * 2 > pages;
  return parts > 0 && others == 0;
}

// ---------------------------------------------------------------------------------------------
// The run

struct NotionImporter::RunState {
  FileImportReport& report;
  ArchiveBudget left;
  bool stopExtracting = false;
};

NotionImporter::NotionImporter(NoteStore& store, AppPaths paths, std::function<Timestamp()> now,
                               fs::path temporaryDirectory)
    : store_(store),
      paths_(std::move(paths)),
      now_(std::move(now)),
      temporaryDirectory_(std::move(temporaryDirectory)) {}

fs::path NotionImporter::makeWorkFolder(const fs::path& parent) {
  return FileImporter::makeWorkFolder(parent, "notion");
}

FileImportReport NotionImporter::importFile(const fs::path& url, const FileImportOptions& options,
                                            const Progress& progress, const CancelCheck& cancel) {
  paths_.createDirectories();
  const fs::path work = makeWorkFolder(temporaryDirectory_);
  FileImportReport report = run(url, work, options, progress, cancel, false,
                                [](const Folders&) { return FileImportReport{}; });
  if (std::optional<std::string> message = TemporaryTree::remove(work))
    report.errors.push_back(*message);
  return report;
}

bool NotionImporter::extract(const fs::path& archive, const fs::path& destination,
                             const std::string& label, RunState& state) const {
  const SafeZip::Limits& bulk = SafeZip::Limits::bulkImports;
  SafeZip::Limits limits = bulk;
  limits.maxEntries = std::min<std::int64_t>(state.left.entries, bulk.maxEntries);
  limits.maxEntryBytes = std::min<std::uint64_t>(state.left.bytes, bulk.maxEntryBytes);
  limits.maxTotalBytes = std::min<std::uint64_t>(state.left.bytes, bulk.maxTotalBytes);
  limits.maxFolders = std::min<std::int64_t>(state.left.entries, bulk.maxFolders);
  std::vector<std::string> paths;
  try {
    paths = SafeZip::extract(archive, destination, limits);
  } catch (const std::exception& error) {
    const auto* zipError = dynamic_cast<const SafeZipError*>(&error);
    using ZipKind = SafeZipError::Kind;
    if (limits != bulk && zipError &&
        (zipError->kind() == ZipKind::tooManyEntries ||
         zipError->kind() == ZipKind::tooManyFolders ||
         zipError->kind() == ZipKind::entryTooLarge ||
         zipError->kind() == ZipKind::totalTooLarge)) {
      state.report.warnings.push_back(
          label +
          ": does not fit the extraction budget of this import, this and later parts "
          "skipped");
      state.stopExtracting = true;
    } else {
      state.report.errors.push_back(label + ": " + FileImporter::errorMessage(error));
    }
    return false;
  }
  std::uint64_t written = 0;
  for (const std::string& path : paths) {
    struct stat status;
    if (::lstat((destination / path).c_str(), &status) == 0 && S_ISREG(status.st_mode))
      written += static_cast<std::uint64_t>(status.st_size);
  }
  state.left.bytes = written >= state.left.bytes ? 0 : state.left.bytes - written;
  state.left.entries =
      std::max<std::int64_t>(state.left.entries - static_cast<std::int64_t>(paths.size()), 0);
  return true;
}

FileImportReport NotionImporter::run(const fs::path& source, const fs::path& work,
                                     const FileImportOptions& options, const Progress& progress,
                                     const CancelCheck& cancel, bool fromFileImporter,
                                     const Fallback& fallback) {
  FileImportReport report;
  try {
    RunState state{report, budget};
    auto cancelled = [&] { return cancel && cancel(); };
    const fs::path url = detail::standardized(fs::absolute(source));
    const fs::path workFolder = detail::standardized(fs::absolute(work));
    const std::string label = url.filename().string();

    struct stat status;
    if (::stat(url.c_str(), &status) != 0) {
      report.errors.push_back(label + ": not found");
      return report;
    }
    std::vector<Root> roots;
    std::size_t nextFolder = 0;
    if (S_ISDIR(status.st_mode)) {
      roots.push_back(Root{url, label, 0});
    } else {
      if (detail::lowercasedExtension(label) != "zip") {
        report.errors.push_back(label + ": choose the export's zip file or its folder");
        return report;
      }
      if (cancelled()) {
        report.wasCancelled = true;
        return report;
      }
      const fs::path destination = workFolder / std::to_string(nextFolder++);
      if (!extract(url, destination, label, state)) return report;
      roots.push_back(Root{destination, label, 0});
    }

    std::vector<Page> pages;
    for (std::size_t r = 0; r < roots.size(); ++r) {
      const Root root = roots[r];
      ScanResult result;
      scan(root.url, root.url, {}, root.label, result, 0, state.left.files);
      for (Page& page : result.pages) pages.push_back(std::move(page));
      state.left.files = std::max<std::int64_t>(state.left.files - result.filesSeen, 0);
      if (result.truncated) {
        report.warnings.push_back(root.label +
                                  ": more files than the file budget of this import allows, the "
                                  "rest of it and later parts were skipped");
        state.stopExtracting = true;
      }
      std::sort(result.archives.begin(), result.archives.end(),
                [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
      for (const fs::path& archive : result.archives) {
        const std::string archiveLabel = root.label + "/" + archive.filename().string();
        if (root.depth > kMaxArchiveDepth || roots.size() >= kMaxRoots) {
          report.warnings.push_back(archiveLabel +
                                    ": nested archives too deep or too many, skipped");
          continue;
        }
        if (cancelled()) {
          report.wasCancelled = true;
          return report;
        }
        if (state.stopExtracting) {
          report.warnings.push_back(archiveLabel + ": extraction budget used up, skipped");
          continue;
        }
        const fs::path destination = workFolder / std::to_string(nextFolder++);
        if (extract(archive, destination, archiveLabel, state))
          roots.push_back(Root{destination, archiveLabel, root.depth + 1});
      }
    }

    if (pages.empty()) {
      report.warnings.push_back(label + ": no Notion pages found");
      return report;
    }

    if (fromFileImporter && !hasMostlyNotionIds(pages)) {
      Folders folders;
      for (const Root& root : roots) folders.emplace_back(root.url, root.label);
      FileImportReport other = fallback ? fallback(folders) : FileImportReport{};
      other.warnings.insert(other.warnings.begin(), report.warnings.begin(), report.warnings.end());
      other.errors.insert(other.errors.begin(), report.errors.begin(), report.errors.end());
      return other;
    }

    resolveContentTitles(pages);
    makeTitlesUnique(pages);
    const PageIndex index = indexPages(pages);
    const auto total = static_cast<std::int64_t>(pages.size());
    if (progress) progress(0, total);
    std::int64_t copiedBytes = 0;
    std::int64_t done = 0;
    for (const Page& page : pages) {
      if (cancelled()) {
        report.wasCancelled = true;
        break;
      }
      try {
        importPage(page, pages, index, options, copiedBytes, report);
      } catch (const std::exception& error) {
        report.errors.push_back(page.label + ": " + FileImporter::errorMessage(error));
      }
      ++done;
      if (progress) progress(done, total);
    }
    Log::of("import").info("notion import: created " + std::to_string(report.created) +
                           ", skipped " + std::to_string(report.skipped) + ", attachments " +
                           std::to_string(report.attachmentsCopied) + ", warnings " +
                           std::to_string(report.warnings.size()) + ", errors " +
                           std::to_string(report.errors.size()));
  } catch (const std::exception& error) {
    // Only allocation or path failures get here; the run reports rather than throws.
    report.errors.push_back(source.filename().string() + ": " + FileImporter::errorMessage(error));
  }
  return report;
}

}  // namespace kivo
