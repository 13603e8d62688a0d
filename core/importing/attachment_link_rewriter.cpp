/*
 * Rewrites the links in a note's Markdown so that they name attachments gathered for import, and
 * leaves a link as written when its file cannot or should not be taken. The text is scanned line
 * by line outside fenced code; each link or wiki embed is resolved to a file under the import
 * root, checked again with symbolic links followed, then read into memory under a name not yet
 * used. Edits are collected against the unchanged line and applied afterwards. Taken names, copied
 * files, the byte count and the warnings live in the rewriter object, so later links depend on
 * earlier ones. The index of files by name is only the last resort for wiki targets.
 */
#include "importing/attachment_link_rewriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "attachments/attachment_markdown.h"
#include "foundation/durable_file.h"
#include "foundation/filename_key.h"
#include "foundation/uuid_text.h"
#include "parser/link_destination.h"
#include "parser/scalar_text.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr std::u32string_view kEmbedComment = U"<!-- {\"embed\":\"true\"} -->";
constexpr std::u32string_view kPreviewComment =
    U"<!-- {\"preview\":\"true\",\"embed\":\"true\"} -->";

// The extension must already be in lower case; the callers pass the result of lowercasedExtension.
std::u32string_view commentFor(std::string_view extension) {
  return extension == "pdf" ? kPreviewComment : kEmbedComment;
}

bool isImageExtension(std::string_view extension) {
  return std::find(imageFileExtensions.begin(), imageFileExtensions.end(), extension) !=
         imageFileExtensions.end();
}

std::string percentEncoded(std::string_view name) {
  return AttachmentMarkdown::percentEncoded(name, unreservedURLCharacters);
}

// Text that cannot be decoded is taken literally, so a stray percent sign in a file name does not
// lose the link.
std::string percentDecoded(const std::string& text) {
  return removingPercentEncoding(text).value_or(text);
}

// An unescaped bracket in a file name could end the link text early: "a[1].png" becomes
// "a\[1\].png".
std::u32string escapedLabel(std::string_view name) {
  std::u32string out;
  for (char32_t c : decodeScalars(name)) {
    if (c == U'[' || c == U']') out.push_back(U'\\');
    out.push_back(c);
  }
  return out;
}

std::string lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The tab is named explicitly because Unicode classes it as a control character; the space
// separator class adds the no-break space and similar characters.
bool isHorizontalSpace(char32_t c) {
  return c == U' ' || c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::u32string_view trimmedHorizontal(std::u32string_view text) {
  while (!text.empty() && isHorizontalSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isHorizontalSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Whether anything is at the path, a final link included (not followed).
bool entryExists(const fs::path& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

bool isFolder(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isRegularFile(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// A FIFO or device would block the import on its read, so only regular files are opened.
std::optional<OpenFile> openRegular(const fs::path& path) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the type check below can reject it.
  // O_NOFOLLOW refuses a final symbolic link, so callers pass a path whose links are already
  // resolved.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat status;
  // The check is made on the open descriptor, not on the path, so it describes the very file that
  // will be read.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(status.st_size)};
}

// Stops at the limit without telling whether more followed; a caller that needs to know asks for
// one byte more than it accepts. With a limit of 70000, the first read asks for 65536 bytes and,
// if that is filled, the next for 4464. An error other than an interruption discards what was
// read.
std::optional<std::string> readUpTo(int fd, std::size_t limit) {
  std::string data;
  char buffer[65536];
  while (data.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - data.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

// The run of `marker` at `from`.
std::size_t runLength(std::u32string_view line, std::size_t from, char32_t marker) {
  std::size_t end = from;
  while (end < line.size() && line[end] == marker) ++end;
  return end - from;
}

std::size_t skipBlanks(std::u32string_view line, std::size_t from) {
  while (from < line.size() && (line[from] == U' ' || line[from] == U'\t')) ++from;
  return from;
}

}  // namespace

// Indentation of any depth is accepted, and the marker and its length are kept because the closing
// line must match them.
std::optional<CodeFence> fencedCodeOpening(std::u32string_view line) {
  const std::size_t start = skipBlanks(line, 0);
  if (start >= line.size() || (line[start] != U'`' && line[start] != U'~')) return std::nullopt;
  const char32_t marker = line[start];
  const std::size_t length = runLength(line, start, marker);
  if (length < 3) return std::nullopt;
  // A later backtick on the line makes this inline code, as in "```x```", not the start of a
  // block. Tildes have no such restriction.
  if (marker == U'`' && line.find(U'`', start + length) != std::u32string_view::npos)
    return std::nullopt;
  return CodeFence{marker, length};
}

// The closing run must use the opening marker and be at least as long: a block opened with four
// tildes is not closed by three. Only spaces and tabs may follow it.
bool fencedCodeClosing(std::u32string_view line, const CodeFence& fence) {
  const std::size_t start = skipBlanks(line, 0);
  const std::size_t length = runLength(line, start, fence.marker);
  if (length == 0 || length < fence.length) return false;
  return skipBlanks(line, start + length) == line.size();
}

namespace detail {

// Works on the text alone, without touching the disk or following links: "/a/x/../b/" becomes
// "/a/b". Trailing slashes go because isInside and isHidden compare paths as strings.
fs::path standardized(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == ".") return fs::path();
  return text;
}

bool isInside(const fs::path& path, const fs::path& folder) {
  const std::string p = path.string();
  std::string f = folder.string();
  if (p == f) return true;
  // The slash keeps siblings with a common prefix apart: "/a/bc" is not inside "/a/b".
  if (f.empty() || f.back() != '/') f.push_back('/');
  return p.starts_with(f);
}

// Follows every symbolic link, so it yields nothing for a path that does not exist or a link whose
// target is gone.
std::optional<fs::path> resolvedPath(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return standardized(buffer);
}

std::optional<std::string> readRegularFile(const fs::path& path, std::size_t limit) {
  std::optional<OpenFile> file = openRegular(path);
  if (!file) return std::nullopt;
  return readUpTo(file->fd.get(), limit);
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters and the length of the
// text stay as they were.
std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lowercasedExtension(std::string_view name) {
  return lowercased(AttachmentFiles::splitExtension(name).second);
}

}  // namespace detail

// Links to files with these extensions are taken as links between notes and left alone, except for
// ordinary links into the attachments folder.
const std::set<std::string, std::less<>>& noteTextExtensions() {
  static const std::set<std::string, std::less<>> extensions{"md", "markdown", "mdown", "txt"};
  return extensions;
}

// Decides only whether a wiki target that was not found deserves a warning. A file that is found
// is copied even when its extension is not listed here.
const std::set<std::string, std::less<>>& attachmentFileExtensions() {
  static const std::set<std::string, std::less<>> extensions = [] {
    std::set<std::string, std::less<>> set(imageFileExtensions.begin(), imageFileExtensions.end());
    for (const char* e : {"pdf", "mp3",  "m4a",   "wav",     "aac",  "flac", "ogg",  "mp4", "mov",
                          "m4v", "webm", "mkv",   "zip",     "docx", "doc",  "xlsx", "xls", "pptx",
                          "ppt", "key",  "pages", "numbers", "csv",  "json", "epub"})
      set.insert(e);
    return set;
  }();
  return extensions;
}

// ---- VaultIndex

std::shared_ptr<const VaultIndex> VaultIndex::build(const fs::path& root) {
  auto index = std::make_shared<VaultIndex>();
  // An explicit stack replaces recursion, so deep folder trees do not use up the call stack.
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened is skipped and the rest of the tree is still indexed.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (name.starts_with(".") || name == "__MACOSX") continue;
      std::error_code statusError;
      // The status is that of the entry itself, so symbolic links are neither entered nor listed;
      // this also keeps a link to a parent folder from making the walk endless.
      const fs::file_status status = it->symlink_status(statusError);
      if (statusError) continue;
      if (fs::is_directory(status)) {
        folders.push_back(path);
      } else if (fs::is_regular_file(status)) {
        index->byName_[FilenameKey::make(name)].push_back(path);
      }
    }
  }
  // Directory order is unspecified, so duplicates are sorted to make lookup repeatable: the
  // shallowest path comes first, then the smallest string. "/v/z/a.png" therefore precedes
  // "/v/b/c/a.png".
  for (auto& [key, paths] : index->byName_) {
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
      const auto depthA = std::distance(a.begin(), a.end());
      const auto depthB = std::distance(b.begin(), b.end());
      if (depthA != depthB) return depthA < depthB;
      return a.string() < b.string();
    });
  }
  return index;
}

// The name must go through the same key function as in build; among files sharing the key, the
// first in sorted order wins.
std::optional<fs::path> VaultIndex::lookup(std::string_view name) const {
  const auto found = byName_.find(FilenameKey::make(name));
  if (found == byName_.end() || found->second.empty()) return std::nullopt;
  return found->second.front();
}

// ---- AttachmentLinkRewriter

struct AttachmentLinkRewriter::Edit {
  // The range is half-open and counts scalars of the original line; equal bounds mean a pure
  // insertion.
  std::size_t lower;
  std::size_t upper;
  std::u32string replacement;
};

AttachmentLinkRewriter::AttachmentLinkRewriter(fs::path noteDir_, fs::path root_,
                                               std::shared_ptr<const VaultIndex> index_,
                                               std::optional<fs::path> attachmentsFolder_,
                                               std::optional<Limits> limits_,
                                               bool namesFromLinkText_,
                                               std::set<std::string> usedKeys_)
    : noteDir(detail::standardized(noteDir_)),
      root(detail::standardized(root_)),
      index(std::move(index_)),
      limits(limits_),
      namesFromLinkText(namesFromLinkText_),
      usedKeys(std::move(usedKeys_)) {
  // Like the note folder and the root, this is normalized once here because later checks compare
  // string prefixes.
  if (attachmentsFolder_) attachmentsFolder = detail::standardized(*attachmentsFolder_);
}

// Splits at line feeds only and puts them back, so a missing or present final newline is
// preserved. Lines without an edit are copied from the source bytes instead of being encoded
// again.
std::string AttachmentLinkRewriter::rewrite(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::optional<CodeFence> fence;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view raw =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (start) out.push_back('\n');
    // Lines without a bracket hold no link; only fences need their scalars.
    const bool mayLink = raw.find('[') != std::string_view::npos;
    // Two markers in a row are enough for this cheap test, since an opening or closing fence has
    // at least three.
    const bool mayFence =
        raw.find("``") != std::string_view::npos || raw.find("~~") != std::string_view::npos;
    if (!mayLink && !mayFence) {
      out += raw;
    } else {
      const std::u32string line = decodeScalars(raw);
      // Inside a block the line is copied even if it holds a link, so code samples stay untouched;
      // a block that is not closed lasts to the end of the text.
      if (fence) {
        out += raw;
        if (fencedCodeClosing(line, *fence)) fence.reset();
      } else if ((fence = fencedCodeOpening(line))) {
        out += raw;
      } else if (mayLink) {
        std::u32string rewritten = rewriteLine(line);
        if (rewritten == line)
          out += raw;
        else
          appendUtf8(out, rewritten);
      } else {
        out += raw;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Web images are counted during the scan and reported in one warning rather than one per link.
  if (remoteImages > 0) {
    warnings.push_back(std::to_string(remoteImages) +
                       " image link(s) to the web left as is (not downloaded)");
  }
  return out;
}

std::u32string AttachmentLinkRewriter::rewriteLine(const std::u32string& line) {
  struct Opener {
    std::size_t offset;
    bool image;
  };
  // The line is not modified during the scan, so the offsets held in edits and openers, and the
  // memo built from the line, stay valid throughout.
  std::vector<Edit> edits;
  std::vector<Opener> openers;
  LinkDestination::LineMemo memo(line);
  const std::size_t n = line.size();
  std::size_t p = 0;
  while (p < n) {
    const char32_t c = line[p];
    if (c == U'!' && !(p + 1 < n && line[p + 1] == U'[')) {
      ++p;
    } else if (c == U'[' || c == U'!') {
      const bool image = c == U'!';
      const std::size_t b = image ? p + 1 : p;
      bool embedded = false;
      // Looks for the closing pair of a wiki link before trying ordinary brackets. A further
      // opening bracket stops the search, and the text is then treated as ordinary Markdown.
      if (b + 1 < n && line[b + 1] == U'[' && b + 3 < n) {
        for (std::size_t k = b + 2; k + 1 < n; ++k) {
          if (line[k] == U']' && line[k + 1] == U']') {
            if (auto edit = rewriteWikiEmbed(line, p, b + 2, k, image))
              edits.push_back(std::move(*edit));
            // The wiki link is passed over even when no edit came back, so its brackets are not
            // read again as an ordinary link.
            p = k + 2;
            embedded = true;
            break;
          }
          if (line[k] == U'[') break;
        }
      }
      if (!embedded) {
        openers.push_back({p, image});
        p = b + 1;
      }
    } else if (c == U'\\') {
      // Skips the escaped character as well, so "\[" opens no link. A backslash at the end moves
      // past the line, which ends the loop.
      p += 2;
    } else if (c == U'`') {
      const std::size_t run = runLength(line, p, U'`');
      if (p + run >= n) break;
      std::size_t q = p + run;
      bool closed = false;
      while (q < n) {
        if (line[q] != U'`') {
          ++q;
          continue;
        }
        // Inline code closes only at a run of the same length: in "``a`b``" the single backtick is
        // part of the code.
        const std::size_t other = runLength(line, q, U'`');
        if (other == run) {
          p = q + other;
          closed = true;
          break;
        }
        q += other;
      }
      // Without a matching run the backticks are plain text, and links after them are still
      // examined.
      if (!closed) p += run;
    } else if (c == U']' && openers.empty()) {
      ++p;
    } else if (c == U']') {
      // The innermost open bracket belongs to this closing one, so in "[![a](b.png)](c.pdf)" the
      // image is handled before the link around it.
      const Opener opener = openers.back();
      openers.pop_back();
      const std::size_t i = p;
      p = i + 1;
      if (!(i + 1 < n && line[i + 1] == U'(')) continue;
      std::optional<LinkDestination::Parsed> parsed = LinkDestination::parse(line, i + 2, &memo);
      if (!parsed) continue;
      p = parsed->end;
      const std::string destination = encodeUtf8(parsed->text);
      const std::string lower = detail::lowercased(destination);
      // Links to the web stay as written; only those used as images count towards the warning.
      if (lower.starts_with("http://") || lower.starts_with("https://")) {
        if (opener.image) ++remoteImages;
        continue;
      }
      std::optional<Target> target = resolveLinkTarget(destination);
      if (!target) continue;
      const std::string extension = detail::lowercasedExtension(target->url.filename().string());
      // A file named by a UUID tells the reader nothing, so the link text supplies the name when
      // it can. Only the stored name changes; the file read is the same.
      if (namesFromLinkText &&
          isUUIDText(AttachmentFiles::splitExtension(target->url.filename().string()).first)) {
        const std::size_t textStart = opener.offset + (opener.image ? 2 : 1);
        const std::u32string_view linkText(line.data() + textStart, i - textStart);
        if (auto name = nameFromLinkText(
                linkText, AttachmentFiles::splitExtension(target->url.filename().string()).second))
          target->name = *name;
      }
      // The file must be obtained before any edit is queued, so a failed copy leaves the whole
      // link as it was.
      std::optional<std::string> stored = copyAttachment(*target);
      if (!stored) continue;
      const ScalarRange range = parsed->range;
      const bool angled = range.lower > 0 && line[range.lower - 1] == U'<';
      // Destination text: the writer's own spelling when it already names the stored file.
      const std::string last = lastComponent(destination);
      std::string replacement;
      if (angled) {
        // Inside angle brackets the writer's spelling may contain spaces, so it is kept if it
        // decodes to the stored name. Angle brackets or line breaks in it would end the
        // destination, so such names are percent-encoded instead.
        const bool plain = last.find_first_of("<>\n\v\f\r") == std::string::npos &&
                           last.find("\xC2\x85") == std::string::npos &&
                           last.find("\xE2\x80\xA8") == std::string::npos &&
                           last.find("\xE2\x80\xA9") == std::string::npos;
        replacement = plain && percentDecoded(last) == *stored ? last : percentEncoded(*stored);
      } else {
        const std::string encoded = percentEncoded(*stored);
        // Ignoring case keeps a spelling such as "caf%c3%a9.png", which differs from the encoded
        // form only in its hexadecimal digits.
        replacement = detail::lowercased(encoded) == detail::lowercased(last) ? last : encoded;
      }
      // The whole destination is replaced, so its folder part disappears: "img/a.png" stored as
      // "a.png" becomes just "a.png".
      edits.push_back({range.lower, range.upper, decodeScalars(replacement)});
      if (opener.image) {
        // A real image keeps its image syntax and gets no comment. Other files become plain links:
        // "![](a.pdf)" stored as "a.pdf" turns into "[a.pdf](a.pdf)", with the name filling the
        // blank text, plus the preview comment.
        if (isImageExtension(extension)) continue;
        const std::size_t textStart = opener.offset + 2;
        const std::u32string_view linkText(line.data() + textStart, i - textStart);
        const bool blank = std::all_of(linkText.begin(), linkText.end(),
                                       [](char32_t s) { return s == U' ' || s == U'\t'; });
        edits.push_back(
            {opener.offset, opener.offset + 2, U"[" + (blank ? escapedLabel(*stored) : U"")});
      }
      // A metadata comment that already follows the link is kept and no second one is added.
      if (!LinkDestination::metadataCommentStart(line, parsed->end)) {
        edits.push_back({parsed->end, parsed->end, U" " + std::u32string(commentFor(extension))});
      }
    } else {
      ++p;
    }
  }
  if (edits.empty()) return line;
  // Edits are applied from right to left so that each leaves the offsets before it valid. On a tie
  // the wider range goes first: in "![a](x.pdf)![b](y.pdf)" the replacement at 11 to 13 precedes
  // the insertion at 11, so the first link's comment lands before the second link.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    if (a.lower != b.lower) return a.lower > b.lower;
    return a.upper > b.upper;
  });
  std::u32string out = line;
  for (const Edit& edit : edits) out.replace(edit.lower, edit.upper - edit.lower, edit.replacement);
  return out;
}

std::optional<AttachmentLinkRewriter::Edit> AttachmentLinkRewriter::rewriteWikiEmbed(
    const std::u32string& line, std::size_t start, std::size_t innerStart, std::size_t innerEnd,
    bool image) {
  std::u32string_view inner(line.data() + innerStart, innerEnd - innerStart);
  // Drops the display part and then the heading: "img/a.png|300" and "img/a.png#top" both leave
  // "img/a.png".
  inner = inner.substr(0, inner.find(U'|'));
  inner = inner.substr(0, inner.find(U'#'));
  const std::string target = encodeUtf8(trimmedHorizontal(inner));
  const std::string fileName = lastComponent(target);
  const std::string extension = detail::lowercasedExtension(fileName);
  // A target without an extension, or with a note's extension, is a link to a note and stays
  // without a warning.
  if (extension.empty() || noteTextExtensions().contains(extension)) return std::nullopt;
  std::optional<Target> found = locateWikiTarget(target, fileName);
  if (!found) {
    if (attachmentFileExtensions().contains(extension))
      warnings.push_back("attachment '" + target + "' not found, link left as is");
    return std::nullopt;
  }
  // Both the path as found and the place its links lead to are checked, since a visible link may
  // point into a hidden folder.
  if (isHidden(found->url, false) || isHidden(found->resolved, true)) {
    warnings.push_back("'" + target +
                       "' is in a hidden folder or hidden file, not copied, link left as is");
    return std::nullopt;
  }
  std::optional<std::string> stored = copyAttachment(*found);
  if (!stored) return std::nullopt;
  const std::u32string label = escapedLabel(fileName);
  const std::u32string destination = decodeScalars(percentEncoded(*stored));
  std::u32string replacement;
  // Only an embed of an image keeps image syntax. "![[docs/a.pdf]]" stored as "a.pdf" becomes
  // "[a.pdf](a.pdf)" with the preview comment, and "[[a.png]]" becomes a plain link with the embed
  // comment.
  if (image && isImageExtension(extension)) {
    replacement = U"![" + label + U"](" + destination + U")";
  } else {
    replacement =
        U"[" + label + U"](" + destination + U") " + std::u32string(commentFor(extension));
  }
  // The range starts at the exclamation mark if there is one, and the two added positions cover
  // the closing brackets.
  return Edit{start, innerEnd + 2, std::move(replacement)};
}

std::optional<fs::path> AttachmentLinkRewriter::resolvedRoot() const {
  // Resolved on first use and then kept, because the checks of later links compare against the
  // same folder.
  if (!resolvedRoot_) resolvedRoot_ = detail::resolvedPath(root);
  return *resolvedRoot_;
}

std::optional<AttachmentLinkRewriter::Target> AttachmentLinkRewriter::locateWikiTarget(
    const std::string& target, const std::string& fileName) {
  const std::optional<fs::path> realRoot = resolvedRoot();
  auto passesLinks = [&](const fs::path& candidate) -> std::optional<fs::path> {
    if (!realRoot) return std::nullopt;
    std::optional<fs::path> real = detail::resolvedPath(candidate);
    // Being under the root by name is not enough: the real location must be under the real root,
    // or a symbolic link could bring in files from elsewhere.
    if (!real || !detail::isInside(*real, *realRoot)) return std::nullopt;
    return real;
  };
  // The note's own folder comes first, then the root if the target names a folder, then the index
  // by bare file name. A candidate that fails a check does not end the search.
  std::vector<fs::path> candidates{detail::standardized(noteDir / target)};
  if (target.find('/') != std::string::npos)
    candidates.push_back(detail::standardized(root / target));
  for (const fs::path& candidate : candidates) {
    if (!detail::isInside(candidate, root) || !isRegularFile(candidate)) continue;
    if (auto real = passesLinks(candidate)) return Target{candidate, *real, fileName};
  }
  if (!index) return std::nullopt;
  std::optional<fs::path> listed = index->lookup(fileName);
  if (!listed) return std::nullopt;
  const fs::path candidate = detail::standardized(*listed);
  if (auto real = passesLinks(candidate)) return Target{candidate, *real, fileName};
  return std::nullopt;
}

std::optional<AttachmentLinkRewriter::Target> AttachmentLinkRewriter::resolveLinkTarget(
    const std::string& destination) {
  std::string path;
  bool absolute = true;
  if (detail::lowercased(destination).starts_with("file://")) {
    path = destination.substr(7);
    // "file://localhost/x" and "file:///x" name the same file.
    if (detail::lowercased(path).starts_with("localhost/")) path.erase(0, 9);
    // A file address that names another host has no local path here and is left without a warning.
    if (!path.starts_with("/")) return std::nullopt;
  } else if (destination.starts_with("/")) {
    path = destination;
  } else {
    if (!LinkDestination::isRelativePath(decodeScalars(destination))) return std::nullopt;
    path = destination;
    absolute = false;
  }
  std::string name = percentDecoded(path);
  auto candidateOf = [&](const std::string& n) {
    return detail::standardized(absolute ? fs::path(n) : noteDir / n);
  };
  fs::path candidate = candidateOf(name);
  // A file name may itself contain "#" or "?", so the full name is tried first. Only when nothing
  // is there is the rest cut off: "a.pdf#page=2" then becomes "a.pdf".
  if (!entryExists(candidate)) {
    const std::size_t cut = name.find_first_of("#?");
    if (cut != std::string::npos && cut > 0) {
      name.resize(cut);
      candidate = candidateOf(name);
    }
  }
  const bool exists = entryExists(candidate);
  const std::string extension = detail::lowercasedExtension(candidate.filename().string());
  if (noteTextExtensions().contains(extension) && !isInAttachmentsFolder(candidate))
    return std::nullopt;
  const std::string outside = "'" + destination + "' points outside the import folder, left as is";
  if (!detail::isInside(candidate, root)) {
    // An absolute path to nothing may be meant for a web site rather than this disk, so it is left
    // silently. A relative path that leaves the root is reported whether or not it exists.
    if (absolute && !exists) return std::nullopt;
    warnings.push_back(outside);
    return std::nullopt;
  }
  if (!exists) {
    if (!absolute) warnings.push_back("attachment '" + name + "' not found, link left as is");
    return std::nullopt;
  }
  if (isFolder(candidate)) return std::nullopt;
  const std::optional<fs::path> realRoot = resolvedRoot();
  const std::optional<fs::path> real = detail::resolvedPath(candidate);
  // Also catches a link inside the root that leads outside, and one whose target is gone, which
  // passed the existence test because that does not follow links.
  if (!realRoot || !real || !detail::isInside(*real, *realRoot)) {
    warnings.push_back(outside);
    return std::nullopt;
  }
  if (isHidden(candidate, false) || isHidden(*real, true)) {
    warnings.push_back("'" + destination +
                       "' is in a hidden folder or hidden file, not copied, link left as is");
    return std::nullopt;
  }
  return Target{candidate, *real, lastComponent(name)};
}

bool AttachmentLinkRewriter::isHidden(const fs::path& url, bool resolving) const {
  // A resolved path must be measured against the resolved root; mixing the two forms could make
  // the prefix test fail.
  std::optional<fs::path> folder = resolving ? resolvedRoot() : std::optional<fs::path>(root);
  if (!folder) return false;
  const std::string f = folder->string();
  const std::string p = detail::standardized(url).string();
  if (!p.starts_with(f)) return false;
  // Only the part below the root counts, so an import folder that itself lies in a hidden folder
  // is still usable. For root "/v" and "/v/.cache/a.png" the pieces are an empty one and ".cache",
  // which decides.
  std::string_view rest = std::string_view(p).substr(f.size());
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece.starts_with(".")) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

bool AttachmentLinkRewriter::isInAttachmentsFolder(const fs::path& url) const {
  if (!attachmentsFolder) return false;
  std::string folder = attachmentsFolder->string();
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return detail::standardized(url).string().starts_with(folder);
}

std::optional<std::string> AttachmentLinkRewriter::copyAttachment(const Target& target) {
  const std::string source = target.url.string();
  // Further links to the same path share one copy and its stored name, and do not count again
  // towards the limits. The name chosen at the first successful link therefore stands.
  if (auto known = nameBySource.find(source); known != nameBySource.end()) return known->second;
  const std::string& name = target.name;
  const std::string unreadable = "attachment '" + name + "' could not be read, link left as is";
  std::optional<std::string> data;
  if (!limits) {
    data = detail::readRegularFile(target.resolved);
  } else {
    std::optional<OpenFile> file = openRegular(target.resolved);
    if (!file) {
      warnings.push_back(unreadable);
      return std::nullopt;
    }
    // Negative limits, or a total already used up, count as zero; without this the conversion to
    // unsigned would turn them into huge allowances.
    const auto each = static_cast<std::uint64_t>(std::max<std::int64_t>(limits->each, 0));
    const auto room =
        static_cast<std::uint64_t>(std::max<std::int64_t>(limits->total - copiedBytes, 0));
    if (file->size > each) {
      warnings.push_back("attachment '" + name + "' is larger than " +
                         std::to_string(each / 1'048'576) + " MB, not copied, link left as is");
      return std::nullopt;
    }
    if (file->size > room) {
      warnings.push_back("attachment '" + name +
                         "' would pass the size limit for this import's attachments, not copied, "
                         "link left as is");
      return std::nullopt;
    }
    // The file may grow after its size was taken, so one byte beyond the limit is requested:
    // receiving it shows that the file is now too large.
    data = readUpTo(file->fd.get(), static_cast<std::size_t>(each) + 1);
    if (data && !data->empty() && (data->size() > each || data->size() > room)) {
      warnings.push_back("attachment '" + name +
                         "' grew while it was read, not copied, link left as is");
      return std::nullopt;
    }
  }
  // An empty file counts as unreadable only when limits are set; without limits it is imported as
  // an empty attachment.
  if (!data || (limits && data->empty())) {
    warnings.push_back(unreadable);
    return std::nullopt;
  }
  copiedBytes += static_cast<std::int64_t>(data->size());
  std::string stored;
  // Tries numbered forms until one has a free key. Comparing keys rather than the names themselves
  // also catches names that FilenameKey treats as equal.
  for (int n = 1;; ++n) {
    stored = AttachmentFiles::numberedName(name, n);
    if (!usedKeys.contains(FilenameKey::make(stored))) break;
  }
  usedKeys.insert(FilenameKey::make(stored));
  nameBySource[source] = stored;
  // The bytes are held in memory and handed over through this list; nothing is written to disk
  // here.
  attachments.push_back(ImportedAttachment{stored, std::move(*data), target.url});
  return stored;
}

std::optional<std::string> AttachmentLinkRewriter::nameFromLinkText(std::u32string_view text,
                                                                    std::string_view extension) {
  std::u32string kept;
  bool escaped = false;
  for (char32_t c : text) {
    // Undoes Markdown escapes: "a\[1\]" gives "a[1]". A doubled backslash yields one literal
    // backslash, which the replacement below turns into a hyphen.
    if (c == U'\\' && !escaped) {
      escaped = true;
      continue;
    }
    escaped = false;
    const bool control = u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR;
    // Path separators, colons and control characters become hyphens, so "a/b: c" gives "a-b- c"
    // and the text cannot name a folder.
    kept.push_back(control || c == U'/' || c == U'\\' || c == U':' ? U'-' : c);
  }
  std::string name = trimWhitespace(encodeUtf8(kept));
  // Leading dots are removed so that the stored file is not a hidden one; a name made only of dots
  // becomes empty.
  name.erase(0, name.find_first_not_of('.') == std::string::npos ? name.size()
                                                                 : name.find_first_not_of('.'));
  // Trimmed a second time because the cut at 100 characters may leave a space at the end.
  name = trimWhitespace(characterPrefix(name, 100));
  const std::u32string scalars = decodeScalars(name);
  // Without a letter or digit the text makes no useful name, and the caller keeps the file's own.
  if (std::none_of(scalars.begin(), scalars.end(), isAlphanumericScalar)) return std::nullopt;
  // The extension comes from the file and is added unless already there in any case: "Photo.JPG"
  // stays as it is for "jpg", while "Photo" becomes "Photo.jpg".
  if (!extension.empty() &&
      !detail::lowercased(name).ends_with("." + detail::lowercased(extension)))
    name += "." + std::string(extension);
  return name;
}

}  // namespace kivo
