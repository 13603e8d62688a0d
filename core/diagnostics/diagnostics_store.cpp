/*
 * Reports are kept as one JSON file each, and the file name alone carries the date used for
 * sorting and pruning. Writing sanitises and shrinks the record, creates the folder, writes the
 * file and then prunes. Listing and pruning both go through managedFiles(), which skips names that
 * do not have the report form, so other files in the folder are left alone.
 */
#include "diagnostics/diagnostics_store.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/app_identity.h"
#include "foundation/app_paths.h"
#include "foundation/durable_file.h"
#include "foundation/uuid_text.h"

namespace kivo {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the first eight characters of a new UUID, without hyphens and in lower case, because
// isReportFileName() accepts only lower-case hex there. The suffix tells apart reports of the same
// kind and second.
std::string freshSuffix() {
  std::string suffix;
  for (char c : newUUIDText()) {
    if (c == '-') continue;
    suffix += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    if (suffix.size() == 8) break;
  }
  return suffix;
}

}  // namespace

const DiagnosticsRetention DiagnosticsRetention::standard{};

std::string DiagnosticsLocation::folderName(bool development) {
  return std::string(development ? "Kivo Notes Dev" : "Kivo Notes") + " Diagnostics";
}

std::filesystem::path DiagnosticsLocation::folder(const std::filesystem::path& base,
                                                  bool development) {
  return base / folderName(development);
}

std::filesystem::path DiagnosticsLocation::defaultFolder() {
  return folder(AppPaths::applicationSupportURL(), AppIdentity::current() == AppIdentity::dev);
}

std::string DiagnosticsStore::fileNameStamp(Timestamp date) {
  // floor rounds towards the past, also before 1970: -0.5 s becomes -1 s, where a truncating cast
  // would give 0.
  auto seconds = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
  time_t clock = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&clock, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

// Respells the 15 characters as an ISO date, so 20240309-140507 becomes 2024-03-09T14:05:07Z, and
// leaves it to parseDiagnosticsDate() to judge the digits.
std::optional<Timestamp> DiagnosticsStore::parseFileNameStamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '-') return std::nullopt;
  std::string iso;
  iso.append(s.substr(0, 4)).append("-").append(s.substr(4, 2)).append("-");
  iso.append(s.substr(6, 2)).append("T").append(s.substr(9, 2)).append(":");
  iso.append(s.substr(11, 2)).append(":").append(s.substr(13, 2)).append("Z");
  return parseDiagnosticsDate(iso);
}

// ^[0-9]{8}-[0-9]{6}-[A-Za-z]+-[0-9a-f]{8}\.json$
bool DiagnosticsStore::isReportFileName(std::string_view name) {
  constexpr std::string_view ending = ".json";
  if (name.size() < 16 + 1 + 1 + 9 + ending.size() || !name.ends_with(ending)) return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i == 8 ? name[i] != '-' : !isDigit(name[i])) return false;
  }
  if (name[15] != '-') return false;
  std::string_view rest = name.substr(16, name.size() - 16 - ending.size());
  // rest is "<kind>-<8 hex>"
  if (rest.size() < 10 || rest[rest.size() - 9] != '-') return false;
  // For a rest of hang-0a1b2c3d, 13 characters long, the hyphen is at index 4, the kind is the
  // first 4 characters and the suffix the last 8.
  std::string_view kind = rest.substr(0, rest.size() - 9);
  std::string_view suffix = rest.substr(rest.size() - 8);
  for (char c : kind) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  for (char c : suffix) {
    if (!(isDigit(c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Climbs until a path exists, then creates the missing ones from the outermost inwards, since
// mkdir makes one level at a time. For /a/b/c with only /a present, the list holds /a/b/c and /a/b
// and is walked in reverse.
void DiagnosticsStore::createPrivateFolder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (auto at = folder; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) throw FileError("create folder", at, ENOTDIR);
      break;
    }
    missing.push_back(at);
    // The root is its own parent, so this ends the climb of an absolute path; a relative one ends
    // on the empty path.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the folder after the stat, and because
    // a path with a trailing slash puts the same folder in the list twice.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw FileError("create folder", *it, errno);
    }
  }
}

std::string DiagnosticsStore::encodeWithinLimit(DiagnosticsRecord record, std::int64_t limit) {
  while (true) {
    std::string encoded = record.encoded();
    std::size_t frames = 0;
    for (const auto& stack : record.stacks) frames += stack.frames.size();
    // A record without frames is returned whatever its size, which guarantees an end: 5 frames
    // become 2, then 1, then 0. Halving keeps the frames at the front of each stack.
    if (frames == 0 || static_cast<std::int64_t>(encoded.size()) <= limit) return encoded;
    record.truncated = true;
    for (auto& stack : record.stacks) stack.frames.resize(stack.frames.size() / 2);
  }
}

std::filesystem::path DiagnosticsStore::write(const DiagnosticsRecord& record,
                                              Timestamp date) const {
  std::string bytes = encodeWithinLimit(record.sanitized(), retention_.maxFileBytes);
  createPrivateFolder(folder_);
  std::string name = fileNameStamp(date) + "-" +
                     std::string(DiagnosticsRecord::kindText(record.kind)) + "-" + freshSuffix() +
                     ".json";
  std::filesystem::path url = folder_ / name;
  writeFileDurably(url, bytes, 0600);
  // Unlike a mode given at creation, this one does not depend on the process umask.
  if (::chmod(url.c_str(), 0600) != 0) throw FileError("set permissions of", url, errno);
  prune(date);
  return url;
}

std::vector<DiagnosticsStore::ManagedFile> DiagnosticsStore::managedFiles() const noexcept {
  std::vector<ManagedFile> files;
  std::error_code ec;
  // With the error code given, a folder that is missing or cannot be opened gives an empty list
  // instead of an exception.
  std::filesystem::directory_iterator it(folder_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!isReportFileName(name)) continue;
    auto date = parseFileNameStamp(std::string_view(name).substr(0, 15));
    if (!date) continue;
    struct stat info {};
    // lstat measures a symbolic link itself, not its target. A file that has vanished meanwhile
    // counts as 0 bytes.
    std::int64_t size = ::lstat(it->path().c_str(), &info) == 0 ? info.st_size : 0;
    files.push_back({it->path(), *date, size});
  }
  return files;
}

// Applies the limits in turn: age, count, total size. The list is newest first, so trimming from
// the back removes the oldest.
void DiagnosticsStore::prune(Timestamp now) const noexcept {
  auto files = managedFiles();
  std::stable_sort(files.begin(), files.end(),
                   [](const ManagedFile& a, const ManagedFile& b) { return a.date > b.date; });
  auto remove = [](const ManagedFile& file) { ::unlink(file.url.c_str()); };
  std::vector<ManagedFile> kept;
  for (const auto& file : files) {
    double age = std::chrono::duration<double>(now - file.date).count();
    // A file dated later than now has a negative age and passes this test.
    if (age > retention_.maxAge) {
      remove(file);
    } else {
      kept.push_back(file);
    }
  }
  // A limit of zero or below is read as 1; the cast alone would turn a negative one into a huge
  // count.
  const std::size_t most = static_cast<std::size_t>(std::max<std::int64_t>(retention_.maxFiles, 1));
  while (kept.size() > most) {
    remove(kept.back());
    kept.pop_back();
  }
  std::int64_t total = 0;
  for (const auto& file : kept) total += file.size;
  // The last remaining file stays even when it alone exceeds the limit. With the default limit of
  // 2,097,152, nine files of 262,144 bytes add up to 2,359,296, so one is removed.
  while (total > retention_.maxTotalBytes && kept.size() >= 2) {
    total -= kept.back().size;
    remove(kept.back());
    kept.pop_back();
  }
}

std::vector<DiagnosticsStore::Entry> DiagnosticsStore::entries() const noexcept {
  std::vector<Entry> entries;
  try {
    auto files = managedFiles();
    // The name settles ties within one second, so the result does not depend on the order in which
    // the directory is read.
    std::sort(files.begin(), files.end(), [](const ManagedFile& a, const ManagedFile& b) {
      if (a.date != b.date) return a.date > b.date;
      return a.url.filename().string() > b.url.filename().string();
    });
    for (const auto& file : files) {
      Entry entry{file.url, std::nullopt};
      // Caught inside the loop, so that a report that fails to load loses only its own record and
      // the rest are still listed.
      try {
        if (auto bytes = readFileIfExists(file.url)) {
          entry.record = DiagnosticsRecord::decode(*bytes);
        }
      } catch (const std::exception&) {
      }
      entries.push_back(std::move(entry));
    }
  } catch (const std::exception&) {
  }
  return entries;
}

}  // namespace kivo
