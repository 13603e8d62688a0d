/*
 * Keeps the data behind the info panel (statistics, headings and backlinks) for the note its owner
 * shows, and publishes changes through observers_. Changes of tab, presentation and stored notes
 * all lead to refresh(), which fills in the data of the selected tab. Statistics and headings are
 * computed on the spot, while backlinks are scanned on the worker and posted back to the main
 * executor, where a ticket decides whether the result still counts. Store writes are watched only
 * while a view is visible and reach refresh() after a debounce.
 */
#include "infopanel/info_panel_model.h"

#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <exception>

#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/app_environment.h"
#include "foundation/background_worker.h"
#include "foundation/error_text.h"
#include "foundation/log.h"
#include "infopanel/info_panel_view.h"
#include "library/library_model.h"
#include "environment/undo_manager.h"
#include "library/library_banner.h"
#include "links/mention_link_error.h"
#include "links/note_links.h"
#include "store/link_rewrite.h"
#include "parser/note_parser.h"

namespace kivo {
namespace {

const Log& appLog() { return Log::of("app"); }

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The measures, abbreviated, for the user's locale; zero-valued units are left out by the
// caller.
std::string formatMeasures(const std::vector<std::pair<double, icu::MeasureUnit*>>& parts) {
  // One status runs through all the ICU calls, which do no work once it holds an error, so a
  // single check at the end is enough. A failure gives an empty string.
  UErrorCode status = U_ZERO_ERROR;
  icu::MeasureFormat format(icu::Locale::getDefault(), UMEASFMT_WIDTH_SHORT, status);
  std::vector<icu::Measure> measures;
  measures.reserve(parts.size());
  // Measure takes ownership of the unit, so each pointer in parts may be used only once.
  for (const auto& [value, unit] : parts) measures.emplace_back(icu::Formattable(value), unit, status);
  icu::UnicodeString text;
  icu::FieldPosition position;
  format.formatMeasures(measures.data(), int32_t(measures.size()), text, position, status);
  if (U_FAILURE(status)) return {};
  return toUtf8(text);
}

std::string minutesText(std::int64_t minutes) {
  UErrorCode status = U_ZERO_ERROR;
  return formatMeasures({{double(minutes), icu::MeasureUnit::createMinute(status)}});
}

// A character above U+FFFF takes two UTF-16 units, a high one followed by a low one;
// selectedText() uses these tests to keep such a pair whole.
bool isHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string_view InfoPanelModel::tabName(Tab tab) noexcept {
  switch (tab) {
    case Tab::statistics:
      return "statistics";
    case Tab::contents:
      return "contents";
    case Tab::backlinks:
      return "backlinks";
  }
  return "statistics";
}

std::optional<InfoPanelModel::Tab> InfoPanelModel::tabNamed(std::string_view name) noexcept {
  // Searches through tabName(), so the two directions can't drift apart. An unknown name gives
  // nullopt, not the statistics default.
  for (Tab tab : {Tab::statistics, Tab::contents, Tab::backlinks})
    if (tabName(tab) == name) return tab;
  return std::nullopt;
}

InfoPanelModel::InfoPanelModel(AppEnvironment& environment,
                               std::shared_ptr<QtEditorBridgeController> editor, Owner owner,
                               BackgroundWorker& worker, std::chrono::milliseconds writeDebounce)
    : environment_(environment),
      editor_(std::move(editor)),
      owner_(std::move(owner)),
      worker_(worker),
      writeDebounce_(writeDebounce),
      scheduler_(std::make_unique<TaskDebounceScheduler>(environment.clock(), environment.main())) {}

std::unique_ptr<InfoPanelModel> InfoPanelModel::forLibrary(
    LibraryModel& library, std::shared_ptr<QtEditorBridgeController> editor,
    BackgroundWorker& worker) {
  // The callbacks hold a plain pointer, so the library must be alive whenever one runs. Those that
  // look up, open or link a note first check isClosed() and do nothing on a closed library.
  Owner owner;
  LibraryModel* model = &library;
  owner.shownNoteId = [model]() -> std::optional<std::string> {
    if (model->isClosed()) return std::nullopt;
    return model->focusedNoteID();
  };
  owner.openNote = [model](const std::string& id) {
    if (!model->isClosed()) model->openNoteFromInfo(id);
  };
  owner.observeShownNote = [model](std::function<void()> handler) {
    // Only a change of the focused note is passed on; the handler doesn't hear of other library
    // properties.
    return model->observe([handler = std::move(handler)](LibraryModel::Property property) {
      if (property == LibraryModel::Property::focusedNoteID) handler();
    });
  };
  // The window's own mention linking: its banners, its record and "Link Mention" undo.
  owner.linkMention = [model](const Mention& mention, const std::string& target) {
    return !model->isClosed() && model->linkMention(mention, target);
  };
  return std::make_unique<InfoPanelModel>(library.environment(), std::move(editor),
                                          std::move(owner), worker);
}

InfoPanelModel::~InfoPanelModel() {
  if (writeRefresh_) writeRefresh_->cancel();
  if (panel_) {
    QWidget* panel = panel_.data();
    // Cleared before the deletion, so code that runs during it finds no panel here. Registered
    // views inside the panel die with it, and their QPointers in views_ turn null.
    panel_.clear();
    delete panel;
  }
  // The views read this model; none may outlive it.
  for (const QPointer<QWidget>& view : views_) {
    if (!view) continue;
    // A view in a popover or detached panel goes with its whole window; elsewhere only the view
    // itself is deleted. When two views share such a window, deleting it for the first nulls the
    // second, which the loop then skips.
    QWidget* top = view->window();
    if (qobject_cast<InfoPopover*>(top) || qobject_cast<DetachedInfoPanel*>(top))
      delete top;
    else
      delete view.data();
  }
}

void InfoPanelModel::registerView(QWidget* view) {
  // Forgets views deleted since the last call, so the list doesn't grow as panels come and go.
  std::erase_if(views_, [](const QPointer<QWidget>& v) { return v.isNull(); });
  views_.emplace_back(view);
}

void InfoPanelModel::setPresented(bool presented) {
  const bool was = isPresented_;
  observers_.assign(isPresented_, presented, Property::isPresented);
  // Only the step from hidden to shown refreshes; hiding the panel leaves its data as it was.
  if (!was && presented) refresh();
}

void InfoPanelModel::setTab(Tab tab) {
  if (observers_.assign(tab_, tab, Property::tab)) refresh();
}

void InfoPanelModel::toggle() {
  if (isDetached_) {
    // Without a widget to close, only the flag is left to reset.
    if (panel_) panel_->close();
    else panelDidClose();
    return;
  }
  setPresented(!isPresented_);
}

void InfoPanelModel::show(Tab tab) {
  if (isDetached_) {
    setTab(tab);
    if (panel_) {
      panel_->show();
      panel_->raise();
    }
    return;
  }
  // Choosing the tab already on show hides the panel, so one shortcut opens and closes it. With
  // Contents showing, Contents closes the panel while Backlinks just switches the tab. The
  // detached panel above is raised instead.
  if (isPresented_ && tab_ == tab) return setPresented(false);
  setTab(tab);
  setPresented(true);
}

void InfoPanelModel::refresh() {
  const std::optional<std::string> id = shownNoteId();
  // The old note's backlinks are dropped before the new ID is announced, so observers of the ID
  // don't find them under the wrong note.
  if (id != noteId_) resetBacklinks();
  observers_.assign(noteId_, id, Property::noteId);
  if (!id) {
    observers_.assign(statistics_, NoteStatistics::zero, Property::statistics);
    observers_.assign(isSelection_, false, Property::isSelection);
    observers_.assign(lastEdit_, std::nullopt, Property::lastEdit);
    observers_.assign(headings_, std::vector<HeadingRef>{}, Property::headings);
    resetBacklinks();
    return;
  }
  std::optional<Note> note;
  try {
    // A failed read is logged and leaves note empty. Text held by a session can still be used, and
    // only the last edit is then missing.
    note = environment_.store().note(*id);
  } catch (const std::exception& error) {
    appLog().error("info panel: reading note " + *id + " failed: " + error.what());
  }
  observers_.assign(lastEdit_, note ? std::optional(note->modifiedAt) : std::nullopt,
                    Property::lastEdit);
  std::string text;
  bool fromEditor = false;
  // The text comes from the first source that has it: the editor's session, another existing
  // session, then the store. The ID check is needed because the editor may hold a different note.
  auto editorSession = editor_ ? editor_->session() : nullptr;
  if (editorSession && editorSession->noteId() == *id) {
    text = editorSession->text();
    fromEditor = true;
  } else if (auto session = environment_.existingSession(*id)) {
    text = session->text();
  } else if (note) {
    text = note->text;
  }
  // Only the selected tab's data is brought up to date; the other tabs keep older values until
  // setTab() refreshes for them.
  switch (tab_) {
    case Tab::contents:
      observers_.assign(headings_, NoteParser::headings(text), Property::headings);
      return;
    case Tab::backlinks:
      requestBacklinks(*id);
      return;
    case Tab::statistics: {
      std::optional<std::string> selected;
      // The selection's offsets refer to the editor's text, so they are ignored when the text came
      // from elsewhere.
      if (fromEditor) {
        if (const auto& selection = editor_->status().selection())
          selected = selectedText(text, selection->anchor, selection->head);
      }
      observers_.assign(isSelection_, selected.has_value(), Property::isSelection);
      observers_.assign(statistics_, NoteStatistics::compute(selected ? *selected : text),
                        Property::statistics);
      return;
    }
  }
}

std::optional<std::string> InfoPanelModel::selectedText(const std::string& text,
                                                        std::int64_t anchor, std::int64_t head) {
  // anchor and head count UTF-16 units, so the UTF-8 text is converted before it is indexed.
  const std::u16string units = QString::fromStdString(text).toStdU16String();
  const auto count = std::int64_t(units.size());
  // A selection may run backwards or past the end. Ordering and clamping make it a valid range:
  // anchor 9 and head 2 in a text of 5 units become 2 to 5.
  std::int64_t start = std::clamp(std::min(anchor, head), std::int64_t(0), count);
  std::int64_t end = std::clamp(std::max(anchor, head), std::int64_t(0), count);
  auto inside = [&](std::int64_t at) {
    return at > 0 && at < count && isHigh(units[std::size_t(at - 1)]) &&
           isLow(units[std::size_t(at)]);
  };
  // A caret is no selection, even one between the halves of a pair.
  if (start >= end) return std::nullopt;
  // Widens the range outwards to whole characters. In the units a, high, low, b the range 2 to 3
  // starts inside the pair and becomes 1 to 3.
  if (inside(start)) --start;
  if (inside(end)) ++end;
  if (start >= end) return std::nullopt;
  return QString::fromStdU16String(units.substr(std::size_t(start), std::size_t(end - start)))
      .toStdString();
}

void InfoPanelModel::viewAppeared() {
  // Only the first visible view subscribes; later ones share its tokens and just refresh.
  if (visibleViews_++ == 0) {
    const std::weak_ptr<InfoPanelModel*> weak = self_;
    MainExecutor& main = environment_.main();
    auto changed = [weak, &main] {
      // The weak reference is locked only when the posted task runs, so a change that arrives as
      // the model goes away does nothing.
      main.post([weak] {
        if (auto self = weak.lock()) (*self)->scheduleWriteRefresh();
      });
    };
    tokens_.push_back(environment_.store().observeNotes(
        main,
        [](std::exception_ptr error) {
          appLog().error("info panel: note observation failed: " + errorText(error));
        },
        changed));
    tokens_.push_back(environment_.notifier().observe(changed));
  }
  refresh();
}

void InfoPanelModel::viewDisappeared() {
  if (visibleViews_ > 1) {
    --visibleViews_;
    return;
  }
  visibleViews_ = 0;
  // Writes go unnoticed once the tokens are cancelled, so the generation moves on and the next
  // backlinks request scans afresh.
  ++dataGeneration_;
  for (ObservationToken& token : tokens_) token.cancel();
  tokens_.clear();
  if (writeRefresh_) {
    writeRefresh_->cancel();
    writeRefresh_.reset();
  }
}

void InfoPanelModel::scheduleWriteRefresh() {
  // Raised at once, not after the debounce, so a backlinks request made in the meantime already
  // treats the last scan as stale. Each further write restarts the wait, and a burst of writes
  // ends in one refresh.
  ++dataGeneration_;
  if (writeRefresh_) writeRefresh_->cancel();
  const std::weak_ptr<InfoPanelModel*> weak = self_;
  writeRefresh_ = scheduler_->schedule(writeDebounce_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->writeRefresh_.reset();
    (*self)->refresh();
  });
}

void InfoPanelModel::resetBacklinks() {
  // A new ticket makes a scan that is still running drop its result when it returns.
  ++backlinksTicket_;
  backlinksRequest_.reset();
  observers_.assign(backlinks_, Backlinks{}, Property::backlinks);
}

void InfoPanelModel::requestBacklinks(const std::string& noteId) {
  // The request stays recorded after a success, so a match means a scan in flight or one already
  // finished. Repeated refreshes with no write between them therefore start no new scan.
  if (backlinksRequest_ && backlinksRequest_->noteId == noteId &&
      backlinksRequest_->generation == dataGeneration_)
    return;
  // Only the latest ticket may deliver. If scan 4 is running when the note changes,
  // resetBacklinks() moves on to 5 and the next scan gets 6, so the result of 4 is dropped.
  const std::int64_t ticket = ++backlinksTicket_;
  backlinksRequest_ = Request{noteId, dataGeneration_};
  ++backlinksComputations_;
  const std::weak_ptr<InfoPanelModel*> weak = self_;
  MainExecutor* main = &environment_.main();
  // The job doesn't touch the model on the worker: it carries its own note ID and store, and a
  // weak reference that is locked only back on the main executor.
  worker_.run([weak, main, ticket, noteId, store = environment_.store()] {
    std::optional<Backlinks> result;
    std::exception_ptr failure;
    try {
      result = NoteLinks(store).backlinks(noteId);
    } catch (...) {
      // Kept as a pointer so that the failure can be handled on the main executor, after the
      // ticket check.
      failure = std::current_exception();
    }
    main->post([weak, ticket, noteId, result = std::move(result), failure] {
      auto self = weak.lock();
      if (!self) return;
      InfoPanelModel& model = **self;
      if (model.backlinksTicket_ != ticket) return;  // cancelled
      if (failure) {
        appLog().error("info panel: backlinks of note " + noteId + " failed: " +
                       errorText(failure));
        // Forgetting the request lets the next refresh try again; the backlinks shown until now
        // stay.
        model.backlinksRequest_.reset();
        return;
      }
      if (model.noteId_ != noteId) {
        if (model.backlinksRequest_ && model.backlinksRequest_->noteId == noteId)
          model.backlinksRequest_.reset();
        return;
      }
      model.observers_.assign(model.backlinks_, *result, Property::backlinks);
    });
  });
}

void InfoPanelModel::linkUnlinkedMention(const Mention& mention) {
  if (!noteId_ || !owner_.linkMention) return;
  // The lists stay as they are unless the owner reports that the link was made.
  if (!owner_.linkMention(mention, *noteId_)) return;
  // A running scan may have started before the link was made and would bring the mention back, so
  // its ticket is voided. The cleared request makes the next backlinks refresh scan again.
  ++backlinksTicket_;
  backlinksRequest_.reset();
  // Takes the mention out right away instead of waiting for a scan; a note left without mentions
  // goes too.
  Backlinks updated = backlinks_;
  std::vector<MentioningNote> kept;
  for (MentioningNote note : updated.unlinked) {
    std::erase(note.mentions, mention);
    if (!note.mentions.empty()) kept.push_back(std::move(note));
  }
  updated.unlinked = std::move(kept);
  observers_.assign(backlinks_, std::move(updated), Property::backlinks);
}

void InfoPanelModel::scrollToHeading(std::int64_t index) {
  if (editor_) editor_->scrollToHeading(index);
}

void InfoPanelModel::detach() {
  // Hides the attached panel even when a detached one already exists.
  setPresented(false);
  if (panel_) return;
  auto* panel = new DetachedInfoPanel(*this);
  QWidget* anchor = editor_ && editor_->webView() ? editor_->webView()->window() : nullptr;
  if (anchor && anchor->isVisible()) {
    const QRect frame = anchor->frameGeometry();
    // QRect::right() is the last column inside the frame, hence the + 1. A window at 100 that is
    // 1000 wide has right() 1099, so the panel starts at 760, which is 340 left of the window's
    // edge.
    panel->move(frame.right() + 1 - 340, frame.top() + 60);
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    panel->move(screen->availableGeometry().center() -
                QPoint(panel->width() / 2, panel->height() / 2));
  }
  // Set before isDetached_ is announced, so the pointer is in place when observers react.
  panel_ = panel;
  observers_.assign(isDetached_, true, Property::isDetached);
  panel->show();
  refresh();
}

void InfoPanelModel::panelDidClose() {
  if (panel_) {
    QWidget* panel = panel_.data();
    panel_.clear();
    // Deletion is put off so that a caller still inside the panel's event handling can return
    // first. panel_ is already empty, so a second call only resets the flag.
    panel->deleteLater();
  }
  observers_.assign(isDetached_, false, Property::isDetached);
}

std::string InfoPanelModel::formatInteger(std::int64_t value) {
  UErrorCode status = U_ZERO_ERROR;
  auto formatted = icu::number::NumberFormatter::withLocale(icu::Locale::getDefault())
                       .formatInt(value, status);
  icu::UnicodeString text = formatted.toString(status);
  // Plain digits without grouping are still readable, so a formatting failure isn't passed on.
  if (U_FAILURE(status)) return std::to_string(value);
  return toUtf8(text);
}

std::optional<std::string> InfoPanelModel::unlinkedCaption(
    const std::vector<MentioningNote>& notes, bool truncated) {
  if (!truncated) return std::nullopt;
  // Counts mentions, not notes: two notes with 3 and 1 mentions give "Showing the first 4
  // mentions". A truncated scan may also have found none, which gets its own text with the scan
  // limit.
  std::int64_t total = 0;
  for (const MentioningNote& note : notes) total += std::int64_t(note.mentions.size());
  if (total < 1)
    return "No mentions in the first " + formatInteger(Backlinks::scanLimit) + " candidates";
  return "Showing the first " + formatInteger(total) + " " +
         (total == 1 ? "mention" : "mentions");
}

std::optional<std::string> InfoPanelModel::linkedCaption(const std::vector<MentioningNote>& notes,
                                                         bool truncated) {
  if (!truncated) return std::nullopt;
  const auto count = std::int64_t(notes.size());
  return "Showing the first " + formatInteger(count) + " " + (count == 1 ? "note" : "notes");
}

std::string InfoPanelModel::readTimeText(std::int64_t seconds) {
  if (seconds <= 0) return minutesText(0);
  if (seconds < 60) return "< " + minutesText(1);
  // Rounds before splitting, so 3599 seconds become 60 minutes and read as one hour with the zero
  // minutes left out; 5400 become 90, one hour and 30 minutes.
  const auto minutes = std::int64_t(std::round(double(seconds) / 60.0));
  const std::int64_t hours = minutes / 60;
  const std::int64_t rest = minutes % 60;
  UErrorCode status = U_ZERO_ERROR;
  std::vector<std::pair<double, icu::MeasureUnit*>> parts;
  if (hours > 0) parts.emplace_back(double(hours), icu::MeasureUnit::createHour(status));
  if (rest > 0 || hours == 0)
    parts.emplace_back(double(rest), icu::MeasureUnit::createMinute(status));
  return formatMeasures(parts);
}

}  // namespace kivo
