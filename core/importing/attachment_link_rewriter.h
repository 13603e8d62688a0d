#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "attachments/attachment_files.h"

namespace kivo {

// Lower-case extensions of files that hold note text.
const std::set<std::string, std::less<>>& noteTextExtensions();
// Lower-case extensions of files that imported wiki embeds may name as attachments.
const std::set<std::string, std::less<>>& attachmentFileExtensions();

// Every regular file under an import folder by its name, so that embeds by bare file name can
// be found. Built once per folder and then only read.
class VaultIndex {
 public:
  // Hidden entries, "__MACOSX" and anything that is not a regular file are left out; symbolic
  // links are never followed.
  static std::shared_ptr<const VaultIndex> build(const std::filesystem::path& root);
  // The shallowest file of that name (NFC, case ignored); at equal depth the first by path.
  std::optional<std::filesystem::path> lookup(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::vector<std::filesystem::path>> byName_;
};

// Copies the files that one imported note text links to into attachments and points the links
// at them. Links to files outside `root`, hidden, missing, unreadable or too large stay exactly
// as written, with one warning each. Never throws for anything it reads.
struct AttachmentLinkRewriter {
  struct Limits {
    std::int64_t each = 0;   // largest file copied
    std::int64_t total = 0;  // the most this rewriter copies in all

    bool operator==(const Limits&) const = default;
  };

  AttachmentLinkRewriter(std::filesystem::path noteDir, std::filesystem::path root,
                         std::shared_ptr<const VaultIndex> index,
                         std::optional<std::filesystem::path> attachmentsFolder,
                         std::optional<Limits> limits, bool namesFromLinkText,
                         std::set<std::string> usedKeys = {});

  // The text (LF line endings) with its local links rewritten. One call per rewriter.
  std::string rewrite(std::string_view text);

  std::filesystem::path noteDir;
  std::filesystem::path root;
  std::shared_ptr<const VaultIndex> index;
  std::optional<std::filesystem::path> attachmentsFolder;
  std::optional<Limits> limits;
  bool namesFromLinkText = false;

  std::int64_t copiedBytes = 0;
  std::vector<ImportedAttachment> attachments;
  std::vector<std::string> warnings;
  std::map<std::string, std::string> nameBySource;
  std::set<std::string> usedKeys;
  std::int64_t remoteImages = 0;

  // The link text made into a file name ending in `extension`; nothing without a letter or digit.
  static std::optional<std::string> nameFromLinkText(std::u32string_view text,
                                                     std::string_view extension);

 private:
  struct Edit;
  struct Target {
    std::filesystem::path url;       // standardized, links not resolved
    std::filesystem::path resolved;  // what is read
    std::string name;
  };

  std::u32string rewriteLine(const std::u32string& line);
  std::optional<Edit> rewriteWikiEmbed(const std::u32string& line, std::size_t start,
                                       std::size_t innerStart, std::size_t innerEnd, bool image);
  std::optional<Target> resolveLinkTarget(const std::string& destination);
  std::optional<Target> locateWikiTarget(const std::string& target, const std::string& fileName);
  std::optional<std::string> copyAttachment(const Target& target);
  bool isHidden(const std::filesystem::path& url, bool resolving) const;
  bool isInAttachmentsFolder(const std::filesystem::path& url) const;
  std::optional<std::filesystem::path> resolvedRoot() const;

  mutable std::optional<std::optional<std::filesystem::path>> resolvedRoot_;
};

// A fenced code block's opening run: its character ("`" or "~") and length.
struct CodeFence {
  char32_t marker = U'`';
  std::size_t length = 0;
};
// The fence a line opens: after spaces and tabs, three or more "`" or "~"; a backtick fence's
// line holds no further backtick.
std::optional<CodeFence> fencedCodeOpening(std::u32string_view line);
// Whether the line closes `fence`: a run of its character at least as long, then only blanks.
bool fencedCodeClosing(std::u32string_view line, const CodeFence& fence);

namespace detail {

// The path with "." and ".." components removed and no trailing "/".
std::filesystem::path standardized(const std::filesystem::path& path);
// Whether `path` equals `folder` or lies below it, as plain strings.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder);
// The path with its symbolic links resolved; nothing when that fails.
std::optional<std::filesystem::path> resolvedPath(const std::filesystem::path& path);
// The contents of a regular file, opened without following a final link and without blocking
// on a FIFO; at most `limit` bytes. Nothing when it is not a regular file or cannot be read.
std::optional<std::string> readRegularFile(const std::filesystem::path& path,
                                           std::size_t limit = SIZE_MAX);
// ASCII lower case.
std::string lowercased(std::string_view text);
// The file name's extension in lower case; empty without one.
std::string lowercasedExtension(std::string_view name);

}  // namespace detail

}  // namespace kivo
