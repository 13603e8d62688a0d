/*
 * Asks a release feed whether a newer version exists and turns every result, failures included,
 * into an outcome for display. A check reads the installed version, verifies the feed's address,
 * fetches and decodes the answer, and then compares version numbers. The same host rule guards the
 * feed address and the download page that the feed names, so an answer cannot send the user to
 * another site. Problems inside the steps travel as exceptions or empty optionals, and the check
 * maps them to failure reasons.
 */
#include "updates/update_checker.h"

#include <unicode/utext.h>

#include <limits>

#include "foundation/break_iterator.h"
#include "foundation/search_unicode.h"
#include "parser/url_reference.h"

namespace kivo {

// Of the three errors only this one carries a status; the others pass 0.
UpdateFetchError UpdateFetchError::unexpectedStatus(int status) {
  return UpdateFetchError(Kind::unexpectedStatus, status,
                          "The release feed answered with status " + std::to_string(status) + ".");
}
UpdateFetchError UpdateFetchError::notHTTP() {
  return UpdateFetchError(Kind::notHTTP, 0, "The release feed's answer was not HTTP.");
}
UpdateFetchError UpdateFetchError::tooLarge() {
  return UpdateFetchError(Kind::tooLarge, 0,
                          "The release feed's answer is larger than 65536 bytes.");
}

bool RedirectGuard::allows(const std::optional<std::string>& original,
                           const std::optional<std::string>& proposed) {
  if (!original || !proposed) return false;
  const std::optional<URLReference> from = URLReference::split(*original);
  const std::optional<URLReference> to = URLReference::split(*proposed);
  // A missing scheme also compares unequal to "https", so a proposed address without one is
  // refused.
  if (!from || !to || to->scheme != "https") return false;
  const std::optional<std::string> fromHost = from->host();
  const std::optional<std::string> toHost = to->host();
  if (!fromHost || !toHost) return !fromHost && !toHost;
  // Host names do not depend on letter case, so a redirect that differs only in case stays on the
  // same host.
  return asciiLowercased(*fromHost) == asciiLowercased(*toHost);
}

namespace {

// Tells three cases apart: a missing or null field gives none, a value that fails the type test
// throws, and a suitable value is returned.
template <class Value>
std::optional<Value> optionalField(const nlohmann::json& object, const char* key,
                                   bool (nlohmann::json::*isType)() const noexcept) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!((*found).*isType)())
    throw LatestRelease::DecodeError(std::string(key) + " has the wrong type");
  return found->get<Value>();
}

// Null counts as missing here, unlike in optionalField, where it is allowed. Empty text passes and
// is left to the caller to judge.
std::string requiredString(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null())
    throw LatestRelease::DecodeError(std::string(key) + " is missing");
  if (!found->is_string()) throw LatestRelease::DecodeError(std::string(key) + " is not text");
  return found->get<std::string>();
}

}  // namespace

LatestRelease LatestRelease::decode(std::string_view bytes) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception&) {
    throw DecodeError("not JSON");
  }
  if (!document.is_object()) throw DecodeError("not an object");
  LatestRelease release;
  release.version = requiredString(document, "version");
  if (const auto found = document.find("build"); found != document.end() && !found->is_null()) {
    // Must come before the conversion: 9223372036854775808 is a valid unsigned number but does not
    // fit in std::int64_t, and get() would not report that.
    if (found->is_number_unsigned() &&
        found->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      throw DecodeError("build is too large");
    // A number with a fraction part, even 345.0, is stored as floating point and is refused.
    if (!found->is_number_integer()) throw DecodeError("build is not an integer");
    release.build = found->get<std::int64_t>();
  }
  release.url = requiredString(document, "url");
  release.notes = optionalField<std::string>(document, "notes", &nlohmann::json::is_string);
  return release;
}

UpdateOutcome UpdateOutcome::upToDate(std::string installed) {
  UpdateOutcome outcome;
  outcome.kind = Kind::upToDate;
  outcome.installed = std::move(installed);
  return outcome;
}

UpdateOutcome UpdateOutcome::updateAvailable(std::string version, std::string installed,
                                             std::string downloadPage,
                                             std::optional<std::string> notes) {
  UpdateOutcome outcome;
  outcome.kind = Kind::updateAvailable;
  outcome.version = std::move(version);
  outcome.installed = std::move(installed);
  outcome.downloadPage = std::move(downloadPage);
  outcome.notes = std::move(notes);
  return outcome;
}

// Sets only the failure and leaves `kind` at its default.
UpdateOutcome UpdateOutcome::couldNotCheck(UpdateFailure failure) {
  UpdateOutcome outcome;
  outcome.failure = failure;
  return outcome;
}

UpdateFeedSettings UpdateFeedSettings::read(const std::optional<nlohmann::json>& information) {
  UpdateFeedSettings settings;
  if (!information || !information->is_object()) return settings;
  // A missing key or a value that is not text gives empty text. With an empty domain
  // downloadPage() refuses every address, so the feed is not asked.
  auto text = [&](std::string_view key) {
    const auto found = information->find(key);
    return found != information->end() && found->is_string() ? found->get<std::string>()
                                                             : std::string();
  };
  settings.releaseFeedURL = text(releaseFeedURLKey);
  settings.productWebDomain = text(productWebDomainKey);
  return settings;
}

// Reads one to four groups of digits: "1.2.10" gives {1, 2, 10}. Empty groups ("1..2", "1."), a
// fifth group and other characters ("v1.2") make the whole text invalid.
std::optional<std::vector<std::int64_t>> UpdateChecker::versionComponents(std::string_view text) {
  std::vector<std::int64_t> components;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // At most six digits keeps each number at 999999 or less, so the sum below cannot overflow.
    if (piece.empty() || piece.size() > 6 || components.size() == 4) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    components.push_back(value);
    if (dot == std::string_view::npos) return components;
    start = dot + 1;
  }
}

// Compares number by number from the left, with missing places as 0. {1, 9} is older than {1, 10},
// though as text it would sort after it, and {1, 2} equals {1, 2, 0}, which is not newer.
bool UpdateChecker::isNewer(const std::vector<std::int64_t>& installed,
                            const std::vector<std::int64_t>& latest) {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::int64_t a = i < installed.size() ? installed[i] : 0;
    const std::int64_t b = i < latest.size() ? latest[i] : 0;
    if (a != b) return a < b;
  }
  return false;
}

std::optional<std::string> UpdateChecker::downloadPage(std::string_view url,
                                                       std::string_view domain) {
  const std::optional<URLReference> parts = URLReference::split(url);
  if (!parts || parts->scheme != "https" || !parts->authority) return std::nullopt;
  const std::optional<std::string> host = parts->host();
  // An authority that is more than its host carries a user, a password or a port.
  if (!host || host->empty() || *parts->authority != *host) return std::nullopt;
  const std::string wanted = asciiLowercased(domain);
  const std::string lowered = asciiLowercased(*host);
  if (wanted.empty()) return std::nullopt;
  if (lowered != wanted && !(lowered.size() > wanted.size() + 1 && lowered.ends_with(wanted) &&
                             lowered[lowered.size() - wanted.size() - 1] == '.'))
    return std::nullopt;
  return std::string(url);
}

bool UpdateChecker::isFeedAddress(std::string_view url, std::string_view domain) {
  if (!downloadPage(url, domain)) return false;
  // This split cannot fail, because downloadPage() has just split the same text.
  const std::optional<URLReference> parts = URLReference::split(url);
  return parts->path == "/latest.json";
}

std::optional<std::string> UpdateChecker::shownNotes(const std::optional<std::string>& notes) {
  if (!notes || notes->empty()) return std::nullopt;
  // Walks the characters only as far as needed: a feed's notes may be far longer than shown.
  UBreakIterator* characters = threadBreakIterator(UBRK_CHARACTER);
  UErrorCode status = U_ZERO_ERROR;
  // Reads the UTF-8 in place, without converting it. The boundaries are then byte offsets that
  // index straight into `notes`.
  UText* text =
      utext_openUTF8(nullptr, notes->data(), static_cast<int64_t>(notes->size()), &status);
  if (U_FAILURE(status) || characters == nullptr) {
    utext_close(text);
    return std::nullopt;
  }
  ubrk_setUText(characters, text, &status);
  // The size doubles as "none found yet", since a real character always starts before it.
  std::size_t first = notes->size();  // start of the first character that is not white space
  std::size_t lastEnd = 0;            // end of the last such character within the cut
  std::size_t cutEnd = 0;             // end of the 400th character from `first`
  std::size_t counted = 0;
  bool longer = false;  // something other than white space follows the cut
  std::int32_t start = ubrk_first(characters);
  for (std::int32_t end = ubrk_next(characters); end != UBRK_DONE;
       start = end, end = ubrk_next(characters)) {
    const auto from = static_cast<std::size_t>(start);
    const auto to = static_cast<std::size_t>(end);
    const bool blank =
        detail::isWhiteSpaceCharacter(std::string_view(*notes).substr(from, to - from));
    if (first == notes->size()) {
      if (blank) continue;
      first = from;
    }
    if (counted < maxNotesCharacters) {
      ++counted;
      cutEnd = to;
      if (!blank) lastEnd = to;
    } else if (!blank) {
      longer = true;
      break;
    }
  }
  // The thread's iterator must not keep pointing into these notes.
  UErrorCode detach = U_ZERO_ERROR;
  ubrk_setText(characters, u"", 0, &detach);
  utext_close(text);
  if (first == notes->size()) return std::nullopt;
  // With a limit of 3, " ab cd" would count 'a', 'b' and the space, then meet 'c' and return the
  // full cut "ab ". With only white space after "ab", `longer` stays false and the result ends at
  // lastEnd, as "ab".
  return notes->substr(first, (longer ? cutEnd : lastEnd) - first);
}

UpdateOutcome UpdateChecker::check(const std::optional<std::string>& installedVersion) const {
  // An installed version that is missing or unreadable ends the check before anything is fetched,
  // since there would be nothing to compare with.
  if (!installedVersion)
    return UpdateOutcome::couldNotCheck(UpdateFailure::installedVersionUnknown);
  const auto installed = versionComponents(*installedVersion);
  if (!installed) return UpdateOutcome::couldNotCheck(UpdateFailure::installedVersionUnknown);
  // A feed address off the product's site is a build fault: nothing is asked of it.
  if (!fetcher || !isFeedAddress(endpoint, productWebDomain))
    return UpdateOutcome::couldNotCheck(UpdateFailure::unreadableAnswer);

  std::string body;
  try {
    body = fetcher->fetch(endpoint);
  } catch (const UpdateFetchError&) {
    return UpdateOutcome::couldNotCheck(UpdateFailure::unreadableAnswer);
  } catch (...) {
    return UpdateOutcome::couldNotCheck(UpdateFailure::unreachable);
  }
  try {
    LatestRelease release = LatestRelease::decode(body);
    const auto latest = versionComponents(release.version);
    const std::optional<std::string> page = downloadPage(release.url, productWebDomain);
    // The page is required even when the release turns out not to be newer, so a feed with an
    // unacceptable link is reported as unreadable, not as up to date.
    if (!latest || !page) return UpdateOutcome::couldNotCheck(UpdateFailure::unreadableAnswer);
    if (!isNewer(*installed, *latest)) return UpdateOutcome::upToDate(*installedVersion);
    return UpdateOutcome::updateAvailable(std::move(release.version), *installedVersion, *page,
                                          shownNotes(release.notes));
  } catch (const std::exception&) {
    return UpdateOutcome::couldNotCheck(UpdateFailure::unreadableAnswer);
  }
}

}  // namespace kivo
