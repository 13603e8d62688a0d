// The release feed's body comes from the network: any bytes give couldNotCheck or an outcome
// whose download page is on the product's site over HTTPS and whose notes are at most 400
// characters, and the input read as a page address is either refused or kept as it stands.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/search_unicode.h"
#include "updates/update_checker.h"

namespace {

class BodyFetcher final : public kivo::UpdateFetching {
 public:
  explicit BodyFetcher(std::string body) : body_(std::move(body)) {}
  std::string fetch(const std::string&) override { return body_; }

 private:
  std::string body_;
};

constexpr const char* kDomain = "kivonotes.test";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string input(reinterpret_cast<const char*>(data), size);
  try {
    (void)LatestRelease::decode(input);
  } catch (const LatestRelease::DecodeError&) {
  }
  if (const auto page = UpdateChecker::downloadPage(input, kDomain)) {
    if (*page != input || !UpdateChecker::downloadPage(*page, kDomain)) std::abort();
  }
  const UpdateChecker checker{std::make_shared<BodyFetcher>(input),
                              "https://updates.kivonotes.test/latest.json", kDomain};
  for (const char* installed : {"1.2", "0", "999999.999999.999999.999999"}) {
    const UpdateOutcome outcome = checker.check(installed);
    switch (outcome.kind) {
      case UpdateOutcome::Kind::couldNotCheck:
        if (outcome.failure != UpdateFailure::unreadableAnswer) std::abort();
        break;
      case UpdateOutcome::Kind::upToDate:
        if (outcome.installed != installed) std::abort();
        break;
      case UpdateOutcome::Kind::updateAvailable:
        if (!UpdateChecker::downloadPage(outcome.downloadPage, kDomain) ||
            !UpdateChecker::versionComponents(outcome.version) ||
            (outcome.notes &&
             (outcome.notes->empty() || detail::searchCharacters(*outcome.notes).size() > 400)))
          std::abort();
        break;
    }
  }
  return 0;
}
