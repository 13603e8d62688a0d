// TextBundles, their "info.json", and the archives that hold bundles or notes.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "foundation/text_normalization.h"
#include "importing/file_importer.h"
#include "importing/safe_zip.h"
#include "parser/scalar_text.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr double kReferenceEpoch = 978'307'200.0;
// Dates beyond about ±3000 years are not dates.
constexpr double kLargestSeconds = 1e11;

std::optional<Timestamp> fromReferenceSeconds(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > kLargestSeconds) return std::nullopt;
  const double unixSeconds = seconds + kReferenceEpoch;
  return Timestamp(
      std::chrono::duration_cast<Timestamp::duration>(std::chrono::duration<double>(unixSeconds)));
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "yyyy-MM-ddTHH:mm:ss[.fff](Z|±HH:mm)", with or without the fraction.
std::optional<Timestamp> internetDate(std::string_view text) {
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
             minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
      ++count;
    }
    if (count == 0) return std::nullopt;
  }
  std::int64_t offsetSeconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offsetSeconds = (*oh * 3600 + *om * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const std::int64_t days =
      daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t seconds =
      days * 86'400 + *hour * 3600 + *minute * 60 + *second - offsetSeconds;
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

void mergeOver(json& target, const json& source) {
  for (auto it = source.begin(); it != source.end(); ++it) target[it.key()] = it.value();
}

const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The names in a folder, hidden ones included, in the listing's order.
std::vector<std::string> listNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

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
  if (!text.empty() && !std::isspace(static_cast<unsigned char>(text.front()))) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size()) return fromReferenceSeconds(seconds);
  }
  return internetDate(text);
}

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
  for (const char* wanted : {"text.md", "text.markdown", "text.txt"}) {
    for (const std::string& name : names)
      if (detail::lowercased(name) == wanted) return folder / name;
  }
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
  json top = json::parse(*bytes, nullptr, false);
  if (top.is_discarded() || !top.is_object()) return info;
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
  if (own) {
    const json* pins = member(*own, "tagPins");
    if (pins && pins->is_array() &&
        std::all_of(pins->begin(), pins->end(), [](const json& p) { return p.is_string(); }))
      info.tagPins = pins->get<std::vector<std::string>>();
  }
  info.fromBearDialectApp = own != nullptr || (bear && bear->is_object());
  return info;
}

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

void FileImporter::openArchive(const fs::path& url, const std::string& label,
                               const fs::path& subfolder, std::vector<Unit>& units,
                               FileImportReport& report) const {
  const std::string name = url.filename().string();
  const std::string stem = AttachmentFiles::splitExtension(name).first;
  const std::string extension = detail::lowercasedExtension(name);
  const bool single = extension == "bear" || extension == "bearnote" || extension == "panda";
  try {
    SafeZip::extract(url, subfolder,
                     single ? SafeZip::Limits::imports : SafeZip::Limits::bulkImports);
    if (single) {
      units.push_back(singleBundle(subfolder, stem, label));
    } else if (findTextFile(subfolder)) {
      Unit unit{Unit::Kind::bundle, subfolder, label};
      unit.name = stem;
      units.push_back(std::move(unit));
    } else {
      walkFolder(subfolder, subfolder, label, units);
    }
  } catch (const std::exception& error) {
    report.errors.push_back(label + ": " + errorMessage(error));
  }
}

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
    throw FileImportError::notOneBundle(static_cast<std::int64_t>(bundles + 1));
  }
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

void FileImporter::importBundle(const Unit& unit, Run& run) {
  const std::optional<fs::path> textFile = findTextFile(unit.url);
  if (!textFile) throw FileImportError::noTextFile();
  std::optional<std::string> bytes = detail::readRegularFile(*textFile);
  if (!bytes) throw std::system_error(EIO, std::generic_category(), textFile->string());
  DecodedText decoded = decodeText(*bytes);
  std::vector<std::string> noteWarnings;
  if (decoded.usedFallback)
    noteWarnings.push_back(unit.label + ": not valid UTF-8, read as Windows-1252");
  const BundleInfo info = readBundleInfo(unit.url / "info.json");
  const auto [fileCreated, fileModified] = fileDates(*textFile);
  const std::pair<Timestamp, Timestamp> dates{info.created.value_or(fileCreated),
                                              info.modified.value_or(fileModified)};
  std::string text = TextNormalization::normalizeLineEndings(std::move(decoded.text));
  if (trimWhitespace(text).empty()) {
    ++run.report.skipped;
    run.report.warnings.push_back(unit.label + ": empty, skipped");
    return;
  }
  const fs::path folder = detail::standardized(fs::absolute(unit.url));
  const std::int64_t budget = std::max<std::int64_t>(limits.total - run.copiedBytes, 0);
  AttachmentLinkRewriter rewriter(
      folder, folder, run.index(folder), folder / "assets",
      AttachmentLinkRewriter::Limits{limits.each, std::min(limits.perNote, budget)}, false);
  text = rewriter.rewrite(text);
  if (!info.fromBearDialectApp) text = appendFrontMatterTags(std::move(text));
  if (run.options.titleFromFilename) text = addTitleHeading(unit.name, text);
  store(unit.label, std::move(text), dates, info, rewriter, std::move(noteWarnings), run);
}

}  // namespace kivo
