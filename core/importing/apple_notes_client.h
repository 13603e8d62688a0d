#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/timestamp.h"

namespace kivo {

// One note of the Notes listing.
struct AppleNotesRecord {
  std::string id;
  std::string name;
  Timestamp created;
  Timestamp modified;
  std::string accountID;
  std::optional<std::string> folderID;
  bool isPasswordProtected = false;

  bool operator==(const AppleNotesRecord&) const = default;
};

struct AppleNotesAccount {
  std::string id;
  std::string name;
  std::optional<std::string> defaultFolderID;

  bool operator==(const AppleNotesAccount&) const = default;
};

struct AppleNotesFolder {
  std::string id;
  std::string name;
  std::string accountID;
  std::optional<std::string> parentID;  // absent directly under the account

  bool operator==(const AppleNotesFolder&) const = default;
};

// Every account, folder and note, in the order the listing script printed them.
struct AppleNotesListing {
  std::vector<AppleNotesAccount> accounts;
  std::vector<AppleNotesFolder> folders;
  std::vector<AppleNotesRecord> notes;

  bool operator==(const AppleNotesListing&) const = default;

  // The lower-case names of the "recently deleted" folder in Notes' languages.
  static const std::set<std::string>& recentlyDeletedFolderNames();

  // The folder and the folders enclosing it, outermost first; empty for an unknown id. A cycle
  // of parent links ends at the first folder met again.
  std::vector<AppleNotesFolder> folderPath(const std::optional<std::string>& folderID) const;
  // Whether the note lies in a "recently deleted" folder at any depth.
  bool isRecentlyDeleted(const AppleNotesRecord& note) const;
  // Whether a folder of the path is a "recently deleted" folder.
  static bool isRecentlyDeleted(const std::vector<AppleNotesFolder>& path);
};

struct AppleNotesBody {
  std::string html;
  std::int64_t attachmentCount = 0;

  bool operator==(const AppleNotesBody&) const = default;
};

struct AppleNotesBodies {
  std::map<std::string, AppleNotesBody> bodies;
  std::map<std::string, std::string> errors;  // note id -> why it could not be read

  bool operator==(const AppleNotesBodies&) const = default;
};

class AppleNotesError : public Error {
 public:
  enum class Kind {
    scriptFailed,
    noteUnreadable,
    notAuthorized,
    notesUnavailable,
    invalidOutput,
    timedOut,
    cancelled,
  };

  static AppleNotesError scriptFailed(std::optional<std::int64_t> code, std::string kind);
  static AppleNotesError noteUnreadable(std::string text);
  static AppleNotesError notAuthorized();
  static AppleNotesError notesUnavailable();
  static AppleNotesError invalidOutput();
  static AppleNotesError timedOut();
  static AppleNotesError cancelled();

  Kind kind() const noexcept { return kind_; }
  const std::optional<std::int64_t>& code() const noexcept { return code_; }
  // scriptFailed: the error's kind; noteUnreadable: the text.
  const std::string& detail() const noexcept { return detail_; }

  bool operator==(const AppleNotesError& other) const noexcept {
    return kind_ == other.kind_ && code_ == other.code_ && detail_ == other.detail_;
  }

 private:
  AppleNotesError(Kind kind, std::optional<std::int64_t> code, std::string detail);
  Kind kind_;
  std::optional<std::int64_t> code_;
  std::string detail_;
};

// The way to the Notes application. Both operations block until the script ended or was
// stopped; they throw AppleNotesError, the launch error, or ProcessRunner::Stop
// unsupportedPlatform.
class AppleNotesClient {
 public:
  virtual ~AppleNotesClient() = default;
  virtual AppleNotesListing listing() = 0;
  virtual AppleNotesBodies bodies(const std::vector<std::string>& ids,
                                  const std::function<bool()>& isCancelled) = 0;
};

// Reads Notes through its scripting interface: two scripts run by the script runner, whose
// JSON output is decoded here.
class ScriptingAppleNotesClient : public AppleNotesClient {
 public:
  // The script runner of this platform; none where Notes does not exist.
  static std::optional<std::filesystem::path> platformExecutable();

  explicit ScriptingAppleNotesClient(
      std::optional<std::filesystem::path> executable = platformExecutable(),
      double listTimeout = 300, double bodyBaseTimeout = 60, double bodyTimeoutPerNote = 30);

  AppleNotesListing listing() override;
  AppleNotesBodies bodies(const std::vector<std::string>& ids,
                          const std::function<bool()>& isCancelled) override;

  // The error a failed script reports on standard error.
  static AppleNotesError scriptError(std::string_view stderrBytes);
  // The listing script's output; throws invalidOutput.
  static AppleNotesListing decodeListing(std::string_view json);
  // The bodies script's output; throws invalidOutput.
  static AppleNotesBodies decodeBodies(std::string_view json);
  // An ISO 8601 UTC date with or without fractional seconds.
  static std::optional<Timestamp> parseListingDate(std::string_view text);

  static const std::string& listingScript();
  static const std::string& bodiesScript();

  const std::optional<std::filesystem::path> executable;
  const double listTimeout;
  const double bodyBaseTimeout;
  const double bodyTimeoutPerNote;

 private:
  std::string runScript(const std::string& script, const std::vector<std::string>& extra,
                        double timeout, const std::function<bool()>& isCancelled) const;
};

}  // namespace kivo
