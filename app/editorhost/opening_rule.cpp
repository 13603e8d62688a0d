/*
 * Decides whether an attachment is opened in its application, shown in the preview or only
 * selected in the file manager. The file's attributes are judged first, then its type by name and
 * its type by content, which must both be openable. Text is also scanned for tags before an
 * application gets it. What fails these tests goes to the preview when it is markup, and to the
 * file manager otherwise.
 */
#include "editorhost/opening_rule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QMimeDatabase>
#include <QMimeType>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <array>
#include <fstream>
#include <string>
#include <vector>

namespace kivo {
namespace {

// A pattern is a MIME type name or a media type ("image/*"); a type conforms to it when the
// type or one of its ancestors matches.
bool conforms(const QMimeType& type, const QString& pattern) {
  // Ancestors and aliases count as names of the type, so a C source file, which descends from
  // text/plain, conforms to "text/plain" as well.
  QStringList names = type.allAncestors();
  names.prepend(type.name());
  names += type.aliases();
  for (const QString& name : names) {
    if (pattern.endsWith(QLatin1String("/*"))) {
      if (name.startsWith(pattern.left(pattern.size() - 1))) return true;
    } else if (name == pattern) {
      return true;
    }
  }
  return false;
}

// Entries the database knows no type for are left out; media types always stay.
QStringList known(std::initializer_list<const char*> names) {
  QMimeDatabase database;
  QStringList kept;
  for (const char* name : names) {
    const QString pattern = QString::fromLatin1(name);
    if (pattern.endsWith(QLatin1String("/*")) || database.mimeTypeForName(pattern).isValid())
      kept << pattern;
  }
  return kept;
}

const QStringList& openableTypes() {
  static const QStringList types = known({
      "image/*",
      "application/pdf",
      "audio/*",
      "video/*",
      "text/plain",
      "text/rtf",
      "application/rtf",
      "application/epub+zip",
      "application/zip",
      "application/msword",
      "application/vnd.ms-excel",
      "application/vnd.ms-powerpoint",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation",
      "application/vnd.oasis.opendocument.text",
      "application/vnd.oasis.opendocument.spreadsheet",
      "application/vnd.oasis.opendocument.presentation",
      "application/vnd.apple.pages",
      "application/vnd.apple.numbers",
      "application/vnd.apple.keynote",
  });
  return types;
}

const QStringList& refusedTypes() {
  static const QStringList types = known({
      "text/html",
      "application/xml",
      "image/svg+xml",
      // source code and scripts
      "text/x-csrc",
      "text/x-c++src",
      "text/x-chdr",
      "text/x-java",
      "text/x-python",
      "text/x-python3",
      "application/javascript",
      "text/javascript",
      "application/x-perl",
      "application/x-php",
      "application/x-ruby",
      "application/x-shellscript",
      "application/x-csh",
      "application/x-powershell",
      "application/x-msdownload",
      "application/x-bat",
      // programs, packages, launchers and links
      "application/x-executable",
      "application/x-pie-executable",
      "application/x-sharedlib",
      "application/x-ms-dos-executable",
      "application/x-desktop",
      "application/vnd.appimage",
      "application/x-java-archive",
      "application/vnd.debian.binary-package",
      "application/x-rpm",
      "application/vnd.flatpak.ref",
      "application/vnd.flatpak",
      "application/x-msi",
      "application/x-apple-diskimage",
      "application/x-mswinurl",
      "inode/symlink",
      "application/x-webarchive",
      "application/x-mimearchive",
  });
  return types;
}

// The refused types that are shown in the preview rather than just selected in the file manager.
const QStringList& markupTypes() {
  static const QStringList types = known({"text/html", "application/xml", "image/svg+xml",
                                          "application/x-webarchive", "application/x-mimearchive"});
  return types;
}

// Compared with the lower-case extension without its dot, whatever type the database reports.
constexpr std::array<const char*, 9> kMarkupExtensions = {"mht",  "mhtml", "rss", "atom", "xsl",
                                                          "xslt", "xhtml", "xht", "svgz"};

bool conformsToAny(const QMimeType& type, const QStringList& patterns) {
  for (const QString& pattern : patterns)
    if (conforms(type, pattern)) return true;
  return false;
}

bool isText(const QMimeType& type) { return conforms(type, QStringLiteral("text/plain")); }

}  // namespace

bool isOpenableType(const std::optional<QMimeType>& type) {
  if (!type || !type->isValid()) return false;
  for (const QString& pattern : openableTypes())
    if (conforms(*type, pattern)) return !conformsToAny(*type, refusedTypes());
  return false;
}

bool looksLikeMarkup(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be read counts as markup, so the doubt keeps it from being opened in an
  // application.
  if (!in) return true;
  std::string bytes(1024, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return true;
  // A file shorter than the buffer ends the read early without setting bad; cutting to the count
  // keeps the unused zero bytes from passing for binary content below.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  // In UTF-16 a zero byte sits beside each ASCII letter, so the pattern below would miss its tags;
  // such text is reported as markup unscanned.
  if (bytes.find('\0') != std::string::npos || bytes.rfind("\xFF\xFE", 0) == 0 ||
      bytes.rfind("\xFE\xFF", 0) == 0)
    return true;
  // A tag name must be followed by a space, a slash or a closing bracket: "<p>" and "</div >"
  // match, while "a < b" and "<3" do not.
  static const QRegularExpression pattern(
      QStringLiteral(R"(<(!doctype|\?xml|/?[a-z][a-z0-9-]*[\s/>]))"),
      QRegularExpression::CaseInsensitiveOption);
  // Invalid sequences, one cut at the end included, become replacement characters.
  return pattern.match(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())))
      .hasMatch();
}

OpeningVerdict openingVerdict(const std::filesystem::path& file) {
  struct stat attributes {};
  // lstat looks at a link itself instead of its target, so a symbolic link fails the regular file
  // test that follows.
  if (::lstat(file.c_str(), &attributes) != 0) return OpeningVerdict::inFinder;
  // Folders, links, sockets and devices are never handed to an application.
  if (!S_ISREG(attributes.st_mode)) return OpeningVerdict::inFinder;
  // One execute bit for anyone is enough, as in mode 0744, even if this user could not run the
  // file.
  if ((attributes.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ||
      ::access(file.c_str(), X_OK) == 0)
    return OpeningVerdict::inFinder;

  const QString path = QString::fromStdString(file.string());
  QMimeDatabase database;
  std::vector<QMimeType> candidates;
  // Stays empty when the name tells nothing, and an empty type is not openable, so such a file
  // never reaches its application.
  std::optional<QMimeType> byExtension;
  std::optional<QMimeType> byContent;
  // The database answers the generic binary type when the name tells it nothing.
  if (const QMimeType type = database.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
      type.isValid() && !type.isDefault()) {
    byExtension = type;
    candidates.push_back(type);
  }
  if (const QMimeType type = database.mimeTypeForFile(path, QMimeDatabase::MatchContent);
      type.isValid()) {
    byContent = type;
    candidates.push_back(type);
  }
  // Points into candidates, so nothing may be added to that vector from here on.
  const QMimeType* firstText = nullptr;
  for (const QMimeType& type : candidates)
    if (isText(type)) {
      firstText = &type;
      break;
    }

  // Both types must pass, though they need not be equal: a shell script named photo.png is
  // openable by name but refused by content. A plain note.txt containing "<p>" passes both, fails
  // the markup scan and ends in the preview.
  if (isOpenableType(byExtension) && isOpenableType(byContent)) {
    if (!firstText || !looksLikeMarkup(file)) return OpeningVerdict::inApp;
  }
  const QString extension = QString::fromStdString(file.extension().string()).mid(1).toLower();
  for (const char* markup : kMarkupExtensions)
    if (extension == QLatin1String(markup)) return OpeningVerdict::inQuickLook;
  // Either type is enough here, so markup under a misleading name is still previewed.
  for (const QMimeType& type : candidates)
    if (conformsToAny(type, markupTypes())) return OpeningVerdict::inQuickLook;
  // Text that was not opened above, such as a shell script without execute bits, is only selected
  // in the file manager unless it holds tags.
  if (firstText)
    return looksLikeMarkup(file) ? OpeningVerdict::inQuickLook : OpeningVerdict::inFinder;
  return OpeningVerdict::inFinder;
}

}  // namespace kivo
