// TextBundles, their "info.json", and the archives that hold bundles or notes.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "foundation/timestamp.h"
#include "importing/file_importer.h"
#include "importing/safe_zip.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr double kReferenceEpoch = 978'307'200.0;
// A timestamp counts nanoseconds in 64 bits, about 292 years either side of 1970; dates beyond
// this bound are refused rather than wrapped.
constexpr double kLargestUnixSeconds = 9e9;

// Turns seconds since 2001 into a Unix-based timestamp, so 0 becomes 978307200 and -978307200
// becomes 1970. A fraction finer than the timestamp's tick is cut toward zero by the cast.
std::optional<Timestamp> fromReferenceSeconds(double seconds) {
  const double unixSeconds = seconds + kReferenceEpoch;
  // The finiteness test is needed beside the bound: a NaN compares false with everything and would
  // pass the second test into the cast.
  if (!std::isfinite(unixSeconds) || std::fabs(unixSeconds) > kLargestUnixSeconds)
    return std::nullopt;
  return Timestamp(
      std::chrono::duration_cast<Timestamp::duration>(std::chrono::duration<double>(unixSeconds)));
}

// "yyyy-MM-ddTHH:mm:ss[.fff](Z|±HH:mm)", with or without the fraction.
std::optional<Timestamp> internetDate(std::string_view text) {
  std::chrono::seconds offset{0};
  if (text.ends_with('Z') || text.ends_with('z')) {
    text.remove_suffix(1);
  } else if (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
             text[text.size() - 3] == ':') {
    // For "-05:30" the sign is at 0, the digits are at 1, 2, 4 and 5, and the colon is already
    // checked. The view stays usable after the suffix is removed, because that only shortens
    // `text`, not the characters behind it.
    const std::string_view zone = text.substr(text.size() - 6);
    for (std::size_t i : {1, 2, 4, 5})
      if (zone[i] < '0' || zone[i] > '9') return std::nullopt;
    const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    // "-05:30" gives 19800 seconds, negated below to -19800.
    offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
    if (zone[0] == '-') offset = -offset;
    text.remove_suffix(6);
  } else {
    // A time without a zone names no definite instant and is refused.
    return std::nullopt;
  }
  // The length test comes first because it makes index 10 valid; 19 is the length of
  // "yyyy-MM-ddTHH:mm:ss". The last test refuses a second zone mark, as in "...ZZ" or
  // "...Z+01:00".
  if (text.size() < 19 || (text[10] != 'T' && text[10] != 't') || text.ends_with('Z'))
    return std::nullopt;
  // Years a timestamp can hold; the rest of the checks are the database form's.
  const int year = std::atoi(std::string(text.substr(0, 4)).c_str());
  // `atoi` returns 0 for text that is no number, so this range refuses that as well.
  if (year < 1700 || year > 2250) return std::nullopt;
  std::string body(text);
  body[10] = 'T';
  std::optional<Timestamp> local = parseTimestamp(body);
  if (!local) return std::nullopt;
  // Local time minus its offset is UTC: 12:00 at +02:00 becomes 10:00.
  return *local - offset;
}

// Merges one level deep: a key of `source` replaces the whole value in `target`, even when the new
// value is null or an object, and keys found only in `target` stay.
void mergeOver(json& target, const json& source) {
  for (auto it = source.begin(); it != source.end(); ++it) target[it.key()] = it.value();
}

// The pointer refers into `object` and is good only while that object lives unchanged. A key
// holding JSON null gives a pointer to that null, not nullptr.
const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The names in a folder, hidden ones included, in the listing's order.
std::vector<std::string> listNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors do not throw: a folder that cannot be opened gives an empty list, and a failure midway
  // ends the list with the names read so far.
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

// Uses `lstat`, so a symbolic link is not regular even when its target is.
bool isRegular(const fs::path& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::size_t bundleCount(const std::vector<FileImporter::Unit>& units) {
  return static_cast<std::size_t>(std::count_if(units.begin(), units.end(), [](const auto& u) {
    return u.kind == FileImporter::Unit::Kind::bundle;
  }));
}

}  // namespace

std::optional<Timestamp> BundleInfo::parseDate(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) return fromReferenceSeconds(value->get<double>());
  if (!value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  // `strtod` skips leading blanks and reports an empty string as fully consumed, which would read
  // as 0, the start of 2001; both are kept away from it.
  if (!text.empty() && !std::isspace(static_cast<unsigned char>(text.front()))) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // Only a string consumed to its end is a number. "2024-05-01T10:00:00Z" stops after "2024" and
    // goes on to the date form.
    if (end == text.c_str() + text.size()) return fromReferenceSeconds(seconds);
  }
  return internetDate(text);
}

// An empty result means absent or not understood, which differs from false. Any nonzero number is
// true, and words match in any case, so "Yes" is true.
std::optional<bool> BundleInfo::parseBool(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (!value->is_string()) return std::nullopt;
  const std::string text = detail::lowercased(value->get_ref<const std::string&>());
  if (text == "true" || text == "yes" || text == "1") return true;
  if (text == "false" || text == "no" || text == "0") return false;
  return std::nullopt;
}

std::optional<fs::path> FileImporter::findTextFile(const fs::path& folder) {
  std::vector<std::string> names;
  for (std::string& name : listNames(folder))
    if (isRegular(folder / name)) names.push_back(std::move(name));
  // The wanted names form the outer loop, so "text.md" beats "text.txt" whatever order the folder
  // lists them in.
  for (const char* wanted : {"text.md", "text.markdown", "text.txt"}) {
    for (const std::string& name : names)
      if (detail::lowercased(name) == wanted) return folder / name;
  }
  // Sorting makes the fallback independent of the listing order: of "text.html" and "text.rtf",
  // the first is taken.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (detail::lowercased(name).starts_with("text.") && !name.starts_with("."))
      return folder / name;
  return std::nullopt;
}

BundleInfo FileImporter::readBundleInfo(const fs::path& url) {
  BundleInfo info;
  std::optional<std::string> bytes = detail::readRegularFile(url);
  if (!bytes) return info;
  // With exceptions turned off, malformed JSON comes back as a discarded value, and the caller
  // gets an info with nothing filled in.
  json top = json::parse(*bytes, nullptr, false);
  if (top.is_discarded() || !top.is_object()) return info;
  // A copy, since `bear` and `own` point into `top`, which must not change while they are merged.
  // Later layers win: top level, then `bear`, then `own`.
  json merged = top;
  const json* bear = member(top, "net.shinyfrog.bear");
  if (bear && bear->is_object()) mergeOver(merged, *bear);
  const json* own = member(top, "com.saltfernstudio.morvelin");
  if (own && !own->is_object()) own = nullptr;
  if (own) mergeOver(merged, *own);
  info.created = BundleInfo::parseDate(member(merged, "creationDate"));
  info.modified = BundleInfo::parseDate(member(merged, "modificationDate"));
  info.isPinned = BundleInfo::parseBool(member(merged, "pinned"));
  info.isTrashed = BundleInfo::parseBool(member(merged, "trashed"));
  info.isArchived = BundleInfo::parseBool(member(merged, "archived"));
  info.isReadOnly = BundleInfo::parseBool(member(merged, "readOnly"));
  // Pins are read from `own` alone, not from the merged object. One element that is not a string
  // drops the whole list, as the conversion below would throw on it.
  if (own) {
    const json* pins = member(*own, "tagPins");
    if (pins && pins->is_array() &&
        std::all_of(pins->begin(), pins->end(), [](const json& p) { return p.is_string(); }))
      info.tagPins = pins->get<std::vector<std::string>>();
  }
  info.fromBearDialectApp = own != nullptr || (bear && bear->is_object());
  return info;
}

// Hidden names and "__MACOSX" do not count, but any other file beside the folder does, and then
// there is no result. A link to a folder is not accepted.
std::optional<fs::path> FileImporter::soleSubfolder(const fs::path& folder) {
  std::vector<std::string> names;
  for (std::string& name : listNames(folder))
    if (!name.starts_with(".") && name != "__MACOSX") names.push_back(std::move(name));
  if (names.size() != 1) return std::nullopt;
  struct stat status;
  const fs::path path = folder / names.front();
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return path;
}

// A failure becomes one line in the report instead of an exception, so the caller can go on with
// its other items.
void FileImporter::openArchive(const fs::path& url, const std::string& label,
                               const fs::path& subfolder, std::vector<Unit>& units,
                               FileImportReport& report) const {
  const std::string name = url.filename().string();
  const std::string stem = AttachmentFiles::splitExtension(name).first;
  const std::string extension = detail::lowercasedExtension(name);
  // These extensions must yield exactly one bundle, or `singleBundle` throws; other archives may
  // hold any number of units.
  const bool single = extension == "bear" || extension == "bearnote" || extension == "panda";
  try {
    SafeZip::extract(url, subfolder,
                     single ? SafeZip::Limits::imports : SafeZip::Limits::bulkImports);
    if (single) {
      units.push_back(singleBundle(subfolder, stem, label));
    } else if (findTextFile(subfolder)) {
      Unit unit{Unit::Kind::bundle, subfolder, label};
      // The bundle is the extraction folder itself, so its name is taken from the archive.
      unit.name = stem;
      units.push_back(std::move(unit));
    } else {
      walkFolder(subfolder, subfolder, label, units);
    }
  } catch (const std::exception& error) {
    report.errors.push_back(label + ": " + errorMessage(error));
  }
}

// Tries the folder itself, then its sole subfolder, then the one unit found by the walk. The first
// two are accepted only when no further bundle lies inside.
FileImporter::Unit FileImporter::singleBundle(const fs::path& folder, const std::string& stem,
                                              const std::string& label) {
  std::vector<Unit> found;
  walkFolder(folder, folder, label, found);
  auto bundleFor = [&](const fs::path& url) {
    Unit unit{Unit::Kind::bundle, url, label};
    unit.name = stem;
    return unit;
  };
  if (findTextFile(folder)) {
    const std::size_t bundles = bundleCount(found);
    if (bundles == 0) return bundleFor(folder);
    // The folder counts as a bundle too: one nested bundle reports 2.
    throw FileImportError::notOneBundle(static_cast<std::int64_t>(bundles + 1));
  }
  // A subfolder ending in "textbundle" is left to the walk result below, which is returned as
  // found, without `stem` as its name.
  if (std::optional<fs::path> sub = soleSubfolder(folder);
      sub && findTextFile(*sub) &&
      detail::lowercasedExtension(sub->filename().string()) != "textbundle") {
    std::vector<Unit> inner;
    walkFolder(*sub, *sub, label + "/" + sub->filename().string(), inner);
    const std::size_t bundles = bundleCount(inner);
    if (bundles == 0) return bundleFor(*sub);
    throw FileImportError::notOneBundle(static_cast<std::int64_t>(bundles + 1));
  }
  if (found.size() == 1 && found.front().kind == Unit::Kind::bundle) return found.front();
  throw FileImportError::notOneBundle(static_cast<std::int64_t>(found.size()));
}

// Throws when the folder has no text file. The steps run in a fixed order: the links are rewritten
// before `store`, which receives the same rewriter.
void FileImporter::importBundle(const Unit& unit, Run& run) {
  const std::optional<fs::path> textFile = findTextFile(unit.url);
  if (!textFile) throw FileImportError::noTextFile();
  const std::string bytes = readNoteFile(*textFile);
  std::vector<std::string> noteWarnings;
  const BundleInfo info = readBundleInfo(unit.url / "info.json");
  const auto [fileCreated, fileModified] = fileDates(*textFile);
  // Each date falls back on its own, so an info with only a creation date still takes the
  // modification date from the text file.
  const std::pair<Timestamp, Timestamp> dates{info.created.value_or(fileCreated),
                                              info.modified.value_or(fileModified)};
  std::optional<std::string> text = noteText(unit.label, bytes, noteWarnings, run.report);
  if (!text) return;
  const fs::path folder = detail::standardized(fs::absolute(unit.url));
  AttachmentLinkRewriter links =
      rewriter(folder, folder, run.index(folder), folder / "assets", run);
  std::string rewritten = links.rewrite(*text);
  // Tags and title come after link rewriting, and the title last, so it is applied to text that
  // already carries the tags.
  if (!info.fromBearDialectApp) rewritten = appendFrontMatterTags(std::move(rewritten));
  if (run.options.titleFromFilename) rewritten = addTitleHeading(unit.name, rewritten);
  store(unit.label, std::move(rewritten), dates, info, links, std::move(noteWarnings), run);
}

}  // namespace kivo
