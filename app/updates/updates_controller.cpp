#include "updates/updates_controller.h"

#include "updates/update_fetcher.h"

namespace kivo {

UpdateAlertContent::UpdateAlertContent(const UpdateOutcome& outcome, std::string_view domain) {
  const std::string site(domain);
  switch (outcome.kind) {
    case UpdateOutcome::Kind::upToDate:
      title = "You\u2019re up to date";
      message = "Kivo Notes " + outcome.installed + " is the newest version.";
      return;
    case UpdateOutcome::Kind::updateAvailable:
      title = "Version " + outcome.version + " is available";
      message = "You have version " + outcome.installed +
                ". Kivo Notes does not download or install anything by itself. The download "
                "page has the new version.";
      if (outcome.notes) message = *outcome.notes + "\n\n" + message;
      downloadPage = outcome.downloadPage;
      return;
    case UpdateOutcome::Kind::couldNotCheck:
      title = "Couldn\u2019t check for updates";
      switch (outcome.failure) {
        case UpdateFailure::unreachable:
          message = "Kivo Notes could not reach " + site +
                    ". Check your internet connection and try again.";
          return;
        case UpdateFailure::unreadableAnswer:
          message = site +
                    " answered, but not in a form Kivo Notes understands. Try again later, or "
                    "look for the newest version on " +
                    site + ".";
          return;
        case UpdateFailure::installedVersionUnknown:
          message =
              "This copy of Kivo Notes does not know its own version number, so it cannot "
              "compare. Look for the newest version on " +
              site + ".";
          return;
      }
  }
}

UpdatesController::UpdatesController(MainExecutor& main, UpdateChecker checker,
                                     std::optional<std::string> installedVersion)
    : main_(main), checker_(std::move(checker)), installedVersion_(std::move(installedVersion)) {}

std::unique_ptr<UpdatesController> UpdatesController::fromInformation(
    MainExecutor& main, const std::optional<nlohmann::json>& information) {
  const UpdateFeedSettings settings = UpdateFeedSettings::read(information);
  UpdateChecker checker{std::make_shared<CurlUpdateFetcher>(), settings.releaseFeedURL,
                        settings.productWebDomain};
  return std::make_unique<UpdatesController>(main, std::move(checker),
                                             readInstalledVersion(information));
}

UpdatesController::~UpdatesController() {
  *alive_ = false;
  if (worker_.joinable()) worker_.join();
}

std::optional<std::string> UpdatesController::readInstalledVersion(
    const std::optional<nlohmann::json>& information) {
  if (!information || !information->is_object()) return std::nullopt;
  const auto found = information->find(installedVersionKey);
  if (found == information->end() || !found->is_string()) return std::nullopt;
  const std::string& text = found->get_ref<const std::string&>();
  constexpr const char* blanks = " \t\v\f";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void UpdatesController::setChecking(bool checking) {
  if (isChecking_ == checking) return;
  isChecking_ = checking;
  // A copy: an observer may end its own observation.
  const auto observers = observers_;
  for (const auto& [id, observer] : observers) observer();
}

ObservationToken UpdatesController::observeChecking(std::function<void()> observer) {
  const int id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return ObservationToken([this, id, alive = alive_] {
    if (*alive) observers_.erase(id);
  });
}

void UpdatesController::checkForUpdates() {
  if (isChecking_) return;
  setChecking(true);
  if (worker_.joinable()) worker_.join();  // the last check's thread, already done
  worker_ = std::thread([this, alive = alive_, checker = checker_, installed = installedVersion_] {
    UpdateOutcome outcome = checker.check(installed);
    main_.post([this, alive, outcome = std::move(outcome)] {
      if (*alive) finish(outcome);
    });
  });
}

void UpdatesController::finish(const UpdateOutcome& outcome) {
  setChecking(false);
  const UpdateAlertContent content(outcome, checker_.productWebDomain);
  const bool open = prompt && prompt(content);
  if (open && content.downloadPage && openURL) openURL(*content.downloadPage);
}

}  // namespace kivo
