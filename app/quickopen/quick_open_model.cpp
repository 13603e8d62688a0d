#include "quickopen/quick_open_model.h"

#include <unicode/locid.h>

#include <algorithm>
#include <utility>

#include "environment/app_environment.h"
#include "parser/scalar_text.h"
#include "readside/quick_open_index.h"
#include "search/search_compiler.h"

namespace kivo {

std::string QuickOpenModel::defaultLocale() { return icu::Locale::getDefault().getName(); }

QuickOpenModel::QuickOpenModel(std::optional<QuickOpen> index,
                               std::optional<std::map<std::string, Timestamp>> recentTemplates,
                               std::string locale)
    : isLoading_(!index.has_value()),
      index_(std::move(index)),
      recentTemplates_(std::move(recentTemplates)),
      locale_(std::move(locale)) {
  refreshResults();
}

void QuickOpenModel::setQuery(std::string query) {
  if (query == query_) return;
  query_ = std::move(query);
  observers_.notify(Property::query);
  refreshResults();
  if (index_) onResultsChange(results_);
}

void QuickOpenModel::install(QuickOpen index) {
  index_ = std::move(index);
  observers_.assign(isLoading_, false, Property::isLoading);
  refreshResults();
}

void QuickOpenModel::refreshResults() {
  std::vector<QuickOpenResult> results;
  if (isTemplatePicker()) {
    results = templateResults();
  } else if (index_) {
    results = index_->search(query_, resultLimit, locale_);
  }
  observers_.assign(results_, std::move(results), Property::results);
  observers_.assign(selectedIndex_, 0, Property::selectedIndex);
}

std::vector<QuickOpenResult> QuickOpenModel::templateResults() const {
  if (!index_) return {};
  const std::string filter = trimWhitespace(query_);
  struct Candidate {
    QuickOpenResult result;
    Timestamp lastUsed;
    std::size_t position;
  };
  std::vector<Candidate> candidates;
  // The prefix asks for templates whatever was typed: a "#" in the picker is part of the filter.
  for (QuickOpenResult& result : index_->search("+" + filter, templateCandidateLimit, locale_)) {
    if (result.kind != QuickOpenResult::Kind::template_) continue;
    Timestamp lastUsed = Timestamp::min();
    if (result.target.kind == QuickOpenTarget::Kind::template_) {
      const auto found = recentTemplates_->find(result.target.text);
      if (found != recentTemplates_->end()) lastUsed = found->second;
    }
    candidates.push_back({std::move(result), lastUsed, candidates.size()});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&filter](const Candidate& a, const Candidate& b) {
                     if (!filter.empty() && a.result.score != b.result.score)
                       return a.result.score > b.result.score;
                     if (a.lastUsed != b.lastUsed) return a.lastUsed > b.lastUsed;
                     return a.position < b.position;
                   });
  std::vector<QuickOpenResult> results;
  results.reserve(candidates.size());
  for (Candidate& candidate : candidates) results.push_back(std::move(candidate.result));
  return results;
}

bool QuickOpenModel::handle(Key key) {
  switch (key) {
    case Key::up:
    case Key::down:
      if (results_.empty()) return false;
      moveSelection(key == Key::up ? -1 : 1);
      return true;
    case Key::open:
    case Key::openInNewWindow:
      if (auto result = selectedResult()) onChoose(*result, key == Key::openInNewWindow);
      return true;
    case Key::cancel:
      onCancel();
      return true;
  }
  return false;
}

std::optional<QuickOpenResult> QuickOpenModel::selectedResult() const {
  if (selectedIndex_ < 0 || selectedIndex_ >= static_cast<int>(results_.size())) return {};
  return results_[static_cast<std::size_t>(selectedIndex_)];
}

void QuickOpenModel::moveSelection(int delta) {
  const int last = std::max(0, static_cast<int>(results_.size()) - 1);
  const int target = std::clamp(selectedIndex_ + delta, 0, last);
  if (target == selectedIndex_ || target >= static_cast<int>(results_.size())) return;
  observers_.assign(selectedIndex_, target, Property::selectedIndex);
  onSelectionChange(results_[static_cast<std::size_t>(target)]);
}

std::string QuickOpenModel::emptyText() const {
  if (isLoading_) return "Loading\u2026";
  if (isTemplatePicker() && trimWhitespace(query_).empty())
    return "No templates yet. Tag a note #template to make one.";
  return "No Results";
}

std::string QuickOpenModel::displayTitle(const QuickOpenResult& result) {
  if (result.kind == QuickOpenResult::Kind::note && result.title.empty()) return "Untitled";
  return result.title;
}

std::string QuickOpenModel::accessibilityDescription(const QuickOpenResult& result) {
  std::string text = displayTitle(result);
  switch (result.kind) {
    case QuickOpenResult::Kind::note:
      return text + (result.detail ? ", note in " + *result.detail : std::string(", note"));
    case QuickOpenResult::Kind::tag:
      return text + ", tag";
    case QuickOpenResult::Kind::section:
      return text + ", sidebar section";
    case QuickOpenResult::Kind::search:
      return text + ", " + result.detail.value_or("search");
    case QuickOpenResult::Kind::template_:
      return text + ", template";
  }
  return text;
}

std::string QuickOpenModel::resultsAnnouncement(const std::vector<QuickOpenResult>& results) {
  if (results.empty()) return "No results";
  const std::string count =
      results.size() == 1 ? "1 result" : std::to_string(results.size()) + " results";
  return count + ", " + accessibilityDescription(results.front());
}

std::optional<QuickOpenModel::Key> QuickOpenModel::keyFor(int key, Qt::KeyboardModifiers modifiers,
                                                          bool isAutoRepeat) {
  // The keypad flag that Enter and the arrows carry is not a modifier of the user's.
  const Qt::KeyboardModifiers held =
      modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (isAutoRepeat) return {};
      if (held == Qt::NoModifier) return Key::open;
      if (held == Qt::ControlModifier) return Key::openInNewWindow;
      return {};
    case Qt::Key_Escape:
      return held == Qt::NoModifier ? std::optional(Key::cancel) : std::nullopt;
    case Qt::Key_Down:
      return held == Qt::NoModifier ? std::optional(Key::down) : std::nullopt;
    case Qt::Key_Up:
      return held == Qt::NoModifier ? std::optional(Key::up) : std::nullopt;
    default:
      return {};
  }
}

void QuickOpenModel::loadIndex(
    AppEnvironment& environment, BackgroundWorker& worker, Timestamp now,
    const std::optional<Workspace>& workspace, std::optional<std::vector<TagNode>> tagTree,
    std::function<void(std::optional<QuickOpen>, std::exception_ptr)> done) {
  // Text still being typed must be in the library before the index reads it.
  environment.flushAllSessions();
  worker.run([database = environment.database(), &main = environment.main(), now, workspace,
              tagTree = std::move(tagTree), locale = defaultLocale(),
              done = std::move(done)]() mutable {
    std::optional<QuickOpen> index;
    std::exception_ptr error;
    try {
      index = database.read([&](Connection& connection) {
        return QuickOpenIndex::build(connection, now, SearchCalendar::current(), workspace, locale,
                                     tagTree ? &*tagTree : nullptr);
      });
    } catch (...) {
      error = std::current_exception();
    }
    main.post([done = std::move(done), index = std::move(index), error]() mutable {
      done(std::move(index), error);
    });
  });
}

}  // namespace kivo
