#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// An answer the update check cannot use.
class UpdateFetchError : public Error {
 public:
  enum class Kind { unexpectedStatus, notHTTP, tooLarge };
  static UpdateFetchError unexpectedStatus(int status);
  static UpdateFetchError notHTTP();
  static UpdateFetchError tooLarge();
  Kind kind() const noexcept { return kind_; }
  int status() const noexcept { return status_; }
  bool operator==(const UpdateFetchError& other) const noexcept {
    return kind_ == other.kind_ && status_ == other.status_;
  }

 private:
  UpdateFetchError(Kind kind, int status, const std::string& sentence)
      : Error(sentence), kind_(kind), status_(status) {}
  Kind kind_;
  int status_;
};

// No answer at all: no network, a name not found, a time-out, a failed TLS handshake.
class UpdateTransportError : public Error {
 public:
  explicit UpdateTransportError(const std::string& reason)
      : Error("The release feed could not be reached: " + reason + ".") {}
};

// Fetches the release feed: the body of a 200 answer, at most maxBodyBytes.
class UpdateFetching {
 public:
  static constexpr std::size_t maxBodyBytes = 65'536;
  virtual ~UpdateFetching() = default;
  // Throws UpdateFetchError for an unusable answer and any other error for no answer.
  virtual std::string fetch(const std::string& url) = 0;
};

// Redirects of the feed stay on HTTPS and on the host the fetch started with.
struct RedirectGuard {
  static bool allows(const std::optional<std::string>& original,
                     const std::optional<std::string>& proposed);
};

// The release feed's document.
struct LatestRelease {
  class DecodeError : public Error {
   public:
    explicit DecodeError(const std::string& reason)
        : Error("The release feed could not be read: " + reason + ".") {}
  };

  std::string version;
  std::optional<std::int64_t> build;
  std::string url;
  std::optional<std::string> notes;
  bool operator==(const LatestRelease&) const = default;

  // Strict: required keys present, every known key of its own type; other keys ignored.
  static LatestRelease decode(std::string_view bytes);
};

enum class UpdateFailure { unreachable, unreadableAnswer, installedVersionUnknown };

struct UpdateOutcome {
  enum class Kind { upToDate, updateAvailable, couldNotCheck };
  Kind kind = Kind::couldNotCheck;
  std::string installed;
  std::string version;       // updateAvailable: as the feed gives it
  std::string downloadPage;  // updateAvailable
  std::optional<std::string> notes;
  UpdateFailure failure = UpdateFailure::unreachable;  // couldNotCheck
  bool operator==(const UpdateOutcome&) const = default;

  static UpdateOutcome upToDate(std::string installed);
  static UpdateOutcome updateAvailable(std::string version, std::string installed,
                                       std::string downloadPage, std::optional<std::string> notes);
  static UpdateOutcome couldNotCheck(UpdateFailure failure);
};

// Where the feed is and which site download pages must be on: information keys of the build.
struct UpdateFeedSettings {
  static constexpr std::string_view releaseFeedURLKey = "KIVONOTES_ReleaseFeedURL";
  static constexpr std::string_view productWebDomainKey = "KIVONOTES_ProductWebDomain";

  std::string releaseFeedURL;
  std::string productWebDomain;
  bool operator==(const UpdateFeedSettings&) const = default;

  // Missing or non-text keys read as empty, which no check accepts.
  static UpdateFeedSettings read(const std::optional<nlohmann::json>& information);
};

// Asks the feed whether a version newer than the installed one exists.
struct UpdateChecker {
  static constexpr std::size_t maxNotesCharacters = 400;

  std::shared_ptr<UpdateFetching> fetcher;
  std::string endpoint;
  std::string productWebDomain;

  // Never throws; makes at most one fetch, none when the installed version or the feed
  // address is unusable.
  UpdateOutcome check(const std::optional<std::string>& installedVersion) const;

  // 1 to 4 dot-separated pieces of 1 to 6 ASCII digits.
  static std::optional<std::vector<std::int64_t>> versionComponents(std::string_view text);
  // Compared as four components, missing ones zero.
  static bool isNewer(const std::vector<std::int64_t>& installed,
                      const std::vector<std::int64_t>& latest);
  // An https URL without user, password or port on the domain or a sub-domain of it.
  static std::optional<std::string> downloadPage(std::string_view url, std::string_view domain);
  // An address downloadPage accepts whose path is "/latest.json".
  static bool isFeedAddress(std::string_view url, std::string_view domain);
  // Trimmed of white space at both ends, cut to 400 characters; none when nothing is left.
  static std::optional<std::string> shownNotes(const std::optional<std::string>& notes);
};

}  // namespace kivo
