#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/app_paths.h"
#include "foundation/timestamp.h"
#include "importing/file_importer.h"
#include "importing/safe_zip.h"

namespace kivo {

class NoteStore;

// Imports a Notion workspace export (its ZIP, an outer ZIP of part archives, or the unpacked
// folder): every page becomes a note tagged by its place in the page tree, links between pages
// become wiki links, and each database becomes one table note. Archives are unpacked only by the
// strict reader, into one work folder, under one budget for the whole run.
class NotionImporter final {
 public:
  // What one run may extract and look at; a run counts down a copy.
  struct ArchiveBudget {
    std::uint64_t bytes = 0;   // bytes extraction may still write
    std::int64_t entries = 0;  // archive entries that may still be extracted
    std::int64_t files = 0;    // regular files the walk may still look at

    bool operator==(const ArchiveBudget&) const = default;
  };
  static constexpr ArchiveBudget defaultBudget{21'474'836'480, 200'000, 500'000};

  enum class Kind { markdown, html, csv };

  // One folder to walk: the source folder or a folder an archive was extracted into.
  struct Root {
    std::filesystem::path url;
    std::string label;
    std::int64_t depth = 0;

    bool operator==(const Root&) const = default;
  };

  struct Page {
    std::filesystem::path url;
    std::filesystem::path root;
    std::string label;
    Kind kind = Kind::markdown;
    std::optional<std::string> id;   // 32 lower-case hexadecimal digits
    std::string name;                // display title
    std::string title;               // unique note title within the run
    std::vector<std::string> chain;  // parent page titles, outermost first
    std::string stem;                // title part of the file stem, id removed
    std::string rawStem;             // file name without extension, as on disk

    bool operator==(const Page&) const = default;
  };

  struct ScanResult {
    std::vector<Page> pages;
    std::vector<std::filesystem::path> archives;
    std::int64_t filesSeen = 0;
    bool truncated = false;
  };

  using Indexes = std::unordered_map<std::string, std::size_t>;
  struct PageIndex {
    Indexes byId;
    Indexes byPath;
    std::unordered_map<std::string, Indexes> byFolder;
  };

  using Progress = std::function<void(std::int64_t done, std::int64_t total)>;
  using CancelCheck = std::function<bool()>;
  using Folders = std::vector<std::pair<std::filesystem::path, std::string>>;
  using Fallback = std::function<FileImportReport(const Folders&)>;
  using Resolver = std::function<std::optional<std::size_t>(std::string_view destination)>;

  NotionImporter(NoteStore& store, AppPaths paths, std::function<Timestamp()> now,
                 std::filesystem::path temporaryDirectory);

  // Imports one export without asking whether it is one. Throws only when the library folders
  // or the work folder cannot be created.
  FileImportReport importFile(const std::filesystem::path& url, const FileImportOptions& options,
                              const Progress& progress, const CancelCheck& cancel);
  // One import inside `work`, a folder the caller created and removes. Never throws. With
  // `fromFileImporter`, content that is mostly pages without ids goes to `fallback` instead.
  FileImportReport run(const std::filesystem::path& url, const std::filesystem::path& work,
                       const FileImportOptions& options, const Progress& progress,
                       const CancelCheck& cancel, bool fromFileImporter, const Fallback& fallback);
  // Whether a folder or ZIP holds a Notion export; reads names only, never extracts.
  static bool looksLikeNotionExport(const std::filesystem::path& url);
  // A work folder "morvelin-notion-" + UUID, mode 0700, in `parent`; throws when it cannot be made.
  static std::filesystem::path makeWorkFolder(const std::filesystem::path& parent);

  // Page model.
  static std::pair<std::string, std::optional<std::string>> splitNotionId(std::string_view stem);
  static std::string cleanTitle(std::string_view text);
  static std::string chainTitle(std::string_view text);
  static bool isPartArchive(std::string_view name);
  static bool hasMostlyNotionIds(const std::vector<Page>& pages);
  static void makeTitlesUnique(std::vector<Page>& pages);
  static void resolveContentTitles(std::vector<Page>& pages);
  static PageIndex indexPages(const std::vector<Page>& pages);
  static void scan(const std::filesystem::path& folder, const std::filesystem::path& root,
                   const std::vector<std::string>& chain, const std::string& label,
                   ScanResult& result, std::int64_t depth, std::int64_t fileBudget);
  static std::optional<std::vector<std::string>> listFolderNames(const std::filesystem::path& url);
  static std::optional<std::vector<std::string>> listArchiveNames(const std::filesystem::path& url);
  static std::optional<std::string> readTextPrefix(const std::filesystem::path& url);
  static std::optional<std::string> markdownTitle(std::string_view text);
  static std::optional<std::string> htmlTitle(std::string_view html);

  // Page conversion.
  void importPage(const Page& page, const std::vector<Page>& pages, const PageIndex& index,
                  const FileImportOptions& options, std::int64_t& copiedBytes,
                  FileImportReport& report) const;
  static std::string applyTitleHeading(std::string_view title, std::string_view text);
  static std::string folderTag(const std::vector<std::string>& chain);
  static std::string tagSafeText(std::string_view text);
  static std::string appendTag(std::string_view tag, std::string text);
  static std::string csvTable(std::string_view text, const Page& page, const PageIndex& index);
  static std::vector<std::vector<std::string>> parseCSV(std::string_view text);
  static std::string tableCell(std::string_view field);
  std::pair<Timestamp, Timestamp> fileDates(const std::filesystem::path& url) const;

  // Page links: a resolved link becomes a placeholder (U+E000, the page index, U+E001) that
  // survives the HTML conversion and the attachment rewriting and is expanded last.
  static std::string placeholder(std::size_t index);
  static bool looksLikePageLink(std::string_view destination);
  static std::optional<std::size_t> resolvePageLink(std::string_view destination,
                                                    const std::filesystem::path& folder,
                                                    const PageIndex& index);
  static std::string rewriteMarkdownLinks(std::string_view text,
                                          const std::filesystem::path& folder,
                                          const PageIndex& index, std::int64_t& outsideLinks);
  static std::u32string rewriteLinksInLine(const std::u32string& line, const Resolver& resolve,
                                           std::int64_t& outsideLinks);
  static std::string rewriteHTMLAnchors(std::string_view html, const Resolver& resolve,
                                        std::int64_t& outsideLinks);
  static std::optional<std::size_t> findClosingAnchor(std::string_view bytes, std::size_t from);
  static std::string decodeBasicEntities(std::string_view text);
  static std::string expandPageLinks(std::string_view text, const std::vector<Page>& pages);

  ArchiveBudget budget = defaultBudget;
  AppleNotesExportImporter::Limits attachmentLimits;

 private:
  struct RunState;
  bool extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
               const std::string& label, RunState& state) const;

  NoteStore& store_;
  AppPaths paths_;
  std::function<Timestamp()> now_;
  std::filesystem::path temporaryDirectory_;
};

}  // namespace kivo
