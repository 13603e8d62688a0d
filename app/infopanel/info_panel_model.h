#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/observation_token.h"
#include "environment/debounce_scheduler.h"
#include "foundation/timestamp.h"
#include "library/property_observers.h"
#include "links/backlinks.h"
#include "parser/note_metadata.h"
#include "parser/note_statistics.h"



namespace kivo {

class AppEnvironment;
class BackgroundWorker;
class LibraryModel;
class QtEditorBridgeController;

// The info panel of one window: which tab shows, whether it is a popover or its own window,
// and the statistics, headings and backlinks of the note the window shows, kept current while
// a panel view is on screen. Main thread only.
class InfoPanelModel {
 public:
  enum class Tab { statistics, contents, backlinks };
  static std::string_view tabName(Tab tab) noexcept;
  static std::optional<Tab> tabNamed(std::string_view name) noexcept;

  enum class Property {
    isPresented,
    tab,
    isDetached,
    noteId,
    statistics,
    isSelection,
    lastEdit,
    headings,
    backlinks
  };

  struct Owner {
    std::function<std::optional<std::string>()> shownNoteId;
    std::function<void(const std::string& noteId)> openNote;
    std::function<bool(const Mention& mention, const std::string& targetNoteId)> linkMention;
    // Tells the handler when the shown note may have changed; none where nothing tells.
    std::function<ObservationToken(std::function<void()> handler)> observeShownNote;
  };

  InfoPanelModel(AppEnvironment& environment, std::shared_ptr<QtEditorBridgeController> editor,
                 Owner owner, BackgroundWorker& worker,
                 std::chrono::milliseconds writeDebounce = std::chrono::milliseconds(400));
  // A main window's panel: the shown note is the library model's focused note.
  static std::unique_ptr<InfoPanelModel> forLibrary(
      LibraryModel& library, std::shared_ptr<QtEditorBridgeController> editor,
      BackgroundWorker& worker);
  ~InfoPanelModel();
  InfoPanelModel(const InfoPanelModel&) = delete;
  InfoPanelModel& operator=(const InfoPanelModel&) = delete;

  bool isPresented() const noexcept { return isPresented_; }
  Tab tab() const noexcept { return tab_; }
  bool isDetached() const noexcept { return isDetached_; }
  const std::optional<std::string>& noteId() const noexcept { return noteId_; }
  const NoteStatistics& statistics() const noexcept { return statistics_; }
  bool isSelection() const noexcept { return isSelection_; }
  const std::optional<Timestamp>& lastEdit() const noexcept { return lastEdit_; }
  const std::vector<HeadingRef>& headings() const noexcept { return headings_; }
  const Backlinks& backlinks() const noexcept { return backlinks_; }
  QtEditorBridgeController* editor() const noexcept { return editor_.get(); }
  std::int64_t visibleViews() const noexcept { return visibleViews_; }
  std::int64_t backlinksComputations() const noexcept { return backlinksComputations_; }
  bool isObserving() const noexcept { return !tokens_.empty(); }
  QWidget* panel() const { return panel_.data(); }

  std::optional<std::string> shownNoteId() const {
    return owner_.shownNoteId ? owner_.shownNoteId() : std::nullopt;
  }
  void openNote(const std::string& noteId) const {
    if (owner_.openNote) owner_.openNote(noteId);
  }
  ObservationToken observeShownNote(std::function<void()> handler) const {
    return owner_.observeShownNote ? owner_.observeShownNote(std::move(handler))
                                   : ObservationToken();
  }

  void setPresented(bool presented);
  void setTab(Tab tab);
  void toggle();
  void show(Tab tab);
  void refresh();
  void viewAppeared();
  void viewDisappeared();
  void detach();
  void scrollToHeading(std::int64_t index);
  void linkUnlinkedMention(const Mention& mention);

  static std::optional<std::string> unlinkedCaption(const std::vector<MentioningNote>& notes,
                                                    bool truncated);
  static std::optional<std::string> linkedCaption(const std::vector<MentioningNote>& notes,
                                                  bool truncated);
  static std::string readTimeText(std::int64_t seconds);
  // The selected part of `text` for UTF-16 offsets: clamped, widened over surrogate pairs;
  // none when empty.
  static std::optional<std::string> selectedText(const std::string& text, std::int64_t anchor,
                                                 std::int64_t head);
  // An integer for the user's locale, grouping included.
  static std::string formatInteger(std::int64_t value);

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  // The detached panel told that it closed.
  void panelDidClose();
  // A panel view over this model; it goes (with its popover) when the model goes.
  void registerView(QWidget* view);

 private:
  void scheduleWriteRefresh();
  void requestBacklinks(const std::string& noteId);
  void resetBacklinks();

  PropertyObservers<Property> observers_;
  bool isPresented_ = false;
  Tab tab_ = Tab::statistics;
  bool isDetached_ = false;
  std::optional<std::string> noteId_;
  NoteStatistics statistics_;
  bool isSelection_ = false;
  std::optional<Timestamp> lastEdit_;
  std::vector<HeadingRef> headings_;
  Backlinks backlinks_;
  AppEnvironment& environment_;
  std::shared_ptr<QtEditorBridgeController> editor_;
  Owner owner_;
  BackgroundWorker& worker_;
  std::int64_t visibleViews_ = 0;
  std::vector<ObservationToken> tokens_;
  std::chrono::milliseconds writeDebounce_;
  std::unique_ptr<DebounceScheduler> scheduler_;
  std::optional<ScheduledAction> writeRefresh_;
  std::int64_t dataGeneration_ = 0;
  struct Request {
    std::string noteId;
    std::int64_t generation = 0;
  };
  std::optional<Request> backlinksRequest_;
  // The running computation's ticket; a new request or a reset makes an older one stale.
  std::int64_t backlinksTicket_ = 0;
  std::int64_t backlinksComputations_ = 0;
  QPointer<QWidget> panel_;
  std::vector<QPointer<QWidget>> views_;
  std::shared_ptr<InfoPanelModel*> self_ = std::make_shared<InfoPanelModel*>(this);
};

}  // namespace kivo
