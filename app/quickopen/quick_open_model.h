#pragma once

#include <QtCore/qnamespace.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/observation_token.h"
#include "foundation/timestamp.h"
#include "library/property_observers.h"
#include "readside/library_snapshot.h"
#include "search/quick_open.h"
#include "store/workspace.h"

namespace kivo {

class AppEnvironment;
class BackgroundWorker;

// The model behind the quick-open panel and the template picker: the query, the ranked results,
// the selected row and whether the index is still loading. It knows no windows: a choice goes to
// `onChoose`. Main thread only.
class QuickOpenModel {
 public:
  enum class Key { up, down, open, openInNewWindow, cancel };
  enum class Property { query, results, selectedIndex, isLoading };

  static constexpr std::int64_t resultLimit = 50;
  static constexpr std::int64_t templateCandidateLimit = 1000;

  // A template picker is a model with `recentTemplates` (template id → last use).
  explicit QuickOpenModel(
      std::optional<QuickOpen> index = std::nullopt,
      std::optional<std::map<std::string, Timestamp>> recentTemplates = std::nullopt,
      std::string locale = defaultLocale());
  QuickOpenModel(const QuickOpenModel&) = delete;
  QuickOpenModel& operator=(const QuickOpenModel&) = delete;

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  const std::string& query() const noexcept { return query_; }
  // A different text recomputes the results and, once the index is there, reports them.
  void setQuery(std::string query);
  const std::vector<QuickOpenResult>& results() const noexcept { return results_; }
  int selectedIndex() const noexcept { return selectedIndex_; }
  bool isLoading() const noexcept { return isLoading_; }
  bool isTemplatePicker() const noexcept { return recentTemplates_.has_value(); }
  const std::optional<std::map<std::string, Timestamp>>& recentTemplates() const noexcept {
    return recentTemplates_;
  }
  const std::optional<QuickOpen>& index() const noexcept { return index_; }
  // The index has arrived: loading ends and the query typed so far is ranked, unannounced.
  void install(QuickOpen index);

  void refreshResults();
  // True when the key was consumed; false lets it go on to the text field.
  bool handle(Key key);
  std::optional<QuickOpenResult> selectedResult() const;
  void moveSelection(int delta);
  std::string emptyText() const;

  static std::string resultsAnnouncement(const std::vector<QuickOpenResult>& results);
  static std::string displayTitle(const QuickOpenResult& result);
  static std::string accessibilityDescription(const QuickOpenResult& result);
  // The panel's key for a key press (Ctrl plays the part of the command key); none for keys the
  // panel leaves to its field. A held Return opens once: its repeats give nothing.
  static std::optional<Key> keyFor(int key, Qt::KeyboardModifiers modifiers, bool isAutoRepeat);

  // Flushes every open note session, then builds the index in one read of the library on
  // `worker`; `done` runs on the main executor with the index or the error. `tagTree`, the tag
  // tree a window already holds for `workspace`, is offered instead of reading the tags again.
  static void loadIndex(AppEnvironment& environment, BackgroundWorker& worker, Timestamp now,
                        const std::optional<Workspace>& workspace,
                        std::optional<std::vector<TagNode>> tagTree,
                        std::function<void(std::optional<QuickOpen>, std::exception_ptr)> done);

  std::function<void(const QuickOpenResult&, bool inNewWindow)> onChoose =
      [](const QuickOpenResult&, bool) {};
  std::function<void()> onCancel = [] {};
  std::function<void(const QuickOpenResult&)> onSelectionChange = [](const QuickOpenResult&) {};
  std::function<void(const std::vector<QuickOpenResult>&)> onResultsChange =
      [](const std::vector<QuickOpenResult>&) {};

  static std::string defaultLocale();

 private:
  std::vector<QuickOpenResult> templateResults() const;

  PropertyObservers<Property> observers_;
  std::string query_;
  std::vector<QuickOpenResult> results_;
  int selectedIndex_ = 0;
  bool isLoading_ = true;
  std::optional<QuickOpen> index_;
  std::optional<std::map<std::string, Timestamp>> recentTemplates_;
  std::string locale_;
};

}  // namespace kivo
