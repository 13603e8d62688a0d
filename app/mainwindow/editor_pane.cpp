/*
 * Builds the pane around the focused note's editor page and decides what lies over it: a cover
 * while no note is focused, the note is locked or text is still being saved, a banner for a
 * recovery error, and above them a bar for a note in the trash or the archive. Observers of the
 * library model and of the editor's status call update(), which works everything out again from
 * the current state. Loading goes its own way: at once on the first show, after the next paint
 * when the focus moves. The web view is only borrowed from the controller, which may replace it.
 */
#include "mainwindow/editor_pane.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QShowEvent>
#include <QVBoxLayout>
#include <set>
#include <utility>

#include "common/after_paint.h"
#include "common/modal_open.h"
#include "db/note.h"
#include "environment/app_environment.h"
#include "infopanel/info_panel_view.h"
#include "mainwindow/main_window_state.h"
#include "mainwindow/main_window_texts.h"

namespace kivo {

namespace texts = mainwindow_texts;

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The page keeps the last note it showed and reports itself as showing whatever its host does:
// while the host is hidden, assistive technologies find nothing inside it.
class EditorWebViewAccessible final : public QAccessibleWidget {
 public:
  explicit EditorWebViewAccessible(QWidget* widget) : QAccessibleWidget(widget) {}
  // The three overrides ask for visibility at each call, so they agree with each other and nothing
  // has to be reset when the host shows again. A hidden ancestor counts as hidden too.
  int childCount() const override {
    return widget()->isVisible() ? QAccessibleWidget::childCount() : 0;
  }
  QAccessibleInterface* child(int index) const override {
    return widget()->isVisible() ? QAccessibleWidget::child(index) : nullptr;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    return widget()->isVisible() ? QAccessibleWidget::childAt(x, y) : nullptr;
  }
};

// The match is on the full class name with its namespace: if the class is renamed and this string
// is not, the page's contents stay exposed while hidden. Returning null leaves the object to Qt's
// other factories.
QAccessibleInterface* editorWebViewFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("kivo::EditorWebView") && object != nullptr)
    return new EditorWebViewAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

// ---- EditorWebView

EditorWebView::EditorWebView(QtEditorBridgeController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  // Qt forgets its factories with each application object; a second install is ignored.
  QAccessible::installFactory(editorWebViewFactory);
  // The layout must exist before place(), which adds the view to it.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  place();
}

// A QWidget deletes its children, so a view still parented here is released first. One that
// another container has taken over in the meantime is left alone.
EditorWebView::~EditorWebView() {
  // The view is the controller's: it leaves with the container only when nobody holds it.
  if (view_ && view_->parentWidget() == this) view_->setParent(nullptr);
}

// Brings the container in line with the view the controller has now. It may be called repeatedly:
// an unchanged view returns early, and a null one leaves the container empty.
void EditorWebView::place() {
  QWidget* current = controller_ != nullptr ? controller_->webView() : nullptr;
  if (current == view_.data()) return;
  // The old view is released only if it is still a child of this container; otherwise its new
  // parent would lose it.
  if (view_ && view_->parentWidget() == this) {
    layout()->removeWidget(view_.data());
    view_->setParent(nullptr);
  }
  view_ = current;
  if (current == nullptr) return;
  current->setParent(this);
  layout()->addWidget(current);
  // Changing a widget's parent hides it, so it has to be shown again.
  current->show();
}

// ---- LockedNotePaneStandIn

LockedNotePaneStandIn::LockedNotePaneStandIn(std::string noteId, QWidget* parent)
    : QWidget(parent), noteId_(std::move(noteId)) {
  setObjectName("LockedNotePaneStandIn");
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
}

// ---- EditorPane

EditorPane::LockedPaneFactory& EditorPane::lockedPaneFactory() {
  // One factory shared by all panes, returned by reference so that it can be assigned. update()
  // reads it whenever it builds a locked pane; while it is empty, LockedNotePaneStandIn is used.
  static LockedPaneFactory factory;
  return factory;
}

// The editor pointer is taken once and may be null, which is why its uses are guarded. When the
// editor's view is replaced, only the view is fetched again.
EditorPane::EditorPane(MainWindowState& state, QWidget* parent)
    : QWidget(parent), state_(state), editor_(state.editor.get()) {
  setObjectName("EditorPane");
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The toolbar items of the pane, right-aligned; each slot is empty until its issue fills it.
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(0, 0, 0, 0);
  toolbar->addStretch(1);
  noteTypeMenuSlot_ = new QWidget(this);
  noteTypeMenuSlot_->setObjectName("NoteTypeMenuSlot");
  noteTypeMenuSlot_->setLayout(new QHBoxLayout);
  noteTypeMenuSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  noteTypeMenuSlot_->hide();
  infoButtonSlot_ = new QWidget(this);
  infoButtonSlot_->setObjectName("InfoButtonSlot");
  infoButtonSlot_->setLayout(new QHBoxLayout);
  infoButtonSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  infoButtonSlot_->hide();
  infoButtonSlot_->layout()->addWidget(InfoToolbarButton::make(state.infoPanel(), infoButtonSlot_));
  infoButtonSlot_->show();
  toolbar->addWidget(noteTypeMenuSlot_);
  toolbar->addWidget(infoButtonSlot_);
  column->addLayout(toolbar);

  locationBar_ = new QWidget(this);
  locationBar_->setObjectName("NoteLocationBar");
  auto* locationRow = new QHBoxLayout(locationBar_);
  locationRow->setContentsMargins(12, 6, 12, 6);
  locationText_ = new QLabel(locationBar_);
  locationText_->setTextFormat(Qt::PlainText);
  locationText_->setWordWrap(true);
  locationRow->addWidget(locationText_, 1);
  restore_ = new QPushButton(q(texts::restore), locationBar_);
  locationRow->addWidget(restore_);
  locationBar_->hide();
  column->addWidget(locationBar_);
  connect(restore_, &QPushButton::clicked, this, [this] { restoreFocusedNote(); });

  // Page, cover and banner all go into cell 0,0 and overlap. Visibility and the raise() calls in
  // update() decide which of them is seen.
  auto* stack = new QGridLayout;
  stack->setContentsMargins(0, 0, 0, 0);
  column->addLayout(stack, 1);

  webView_ = new EditorWebView(editor_, this);
  stack->addWidget(webView_, 0, 0);

  overlay_ = new QWidget(this);
  overlay_->setObjectName("EditorPlaceholder");
  overlay_->setAutoFillBackground(true);
  overlay_->setBackgroundRole(QPalette::Window);
  auto* overlayLayout = new QVBoxLayout(overlay_);
  placeholder_ = new QLabel(q(texts::noNoteSelected), overlay_);
  placeholder_->setAlignment(Qt::AlignCenter);
  // Scaled from the label's own font, so it follows the desktop's size: 10 pt becomes 14.5 pt.
  QFont title3 = placeholder_->font();
  title3.setPointSizeF(title3.pointSizeF() * 1.45);
  placeholder_->setFont(title3);
  placeholder_->setForegroundRole(QPalette::PlaceholderText);
  overlayLayout->addWidget(placeholder_);
  stack->addWidget(overlay_, 0, 0);

  banner_ = new QWidget(this);
  banner_->setObjectName("RecoveryBanner");
  banner_->setAutoFillBackground(true);
  banner_->setBackgroundRole(QPalette::Window);
  auto* bannerLayout = new QVBoxLayout(banner_);
  bannerText_ = new QLabel(banner_);
  // An error message may contain angle brackets; as plain text they are shown and not read as
  // markup.
  bannerText_->setTextFormat(Qt::PlainText);
  bannerText_->setAlignment(Qt::AlignCenter);
  bannerText_->setWordWrap(true);
  bannerLayout->addWidget(bannerText_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  retry_ = new QPushButton(q(texts::retry), banner_);
  discard_ = new QPushButton(q(texts::discardUnsavedTextEllipsis), banner_);
  buttons->addWidget(retry_);
  buttons->addWidget(discard_);
  buttons->addStretch(1);
  bannerLayout->addLayout(buttons);
  // Aligned to the top, the banner keeps its own height and does not stretch over the whole cell.
  stack->addWidget(banner_, 0, 0, Qt::AlignTop);

  connect(retry_, &QPushButton::clicked, this, [this] {
    if (editor_ != nullptr) editor_->retryAfterRecoveryError();
  });
  connect(discard_, &QPushButton::clicked, this, [this] { askToDiscard(); });

  modelObservation_ = state_.model().observe([this](LibraryModel::Property property) {
    // A note trashed, archived or restored changes the list's items.
    if (property == LibraryModel::Property::items) showLocation();
    if (property != LibraryModel::Property::focusedNoteID) return;
    // The cover and bar follow the new focus at once; only the load waits for the paint.
    update();
    loadAfterPaint();
  });
  if (editor_ != nullptr) statusObservation_ = editor_->status().observe([this] { update(); });
  state_.onEditorViewReplaced = [this] {
    webView_->place();
    update();
  };
  update();
}

// The state and the editor can outlive the pane, and their callbacks capture `this`. They are cut
// here, before the base class deletes the child widgets that update() touches.
EditorPane::~EditorPane() {
  state_.onEditorViewReplaced = nullptr;
  modelObservation_.cancel();
  statusObservation_.cancel();
}

// Only the first show loads the note. Later ones, such as a return from another desktop or a
// hidden parent, find appeared_ set.
void EditorPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (appeared_) return;
  appeared_ = true;
  state_.loadFocusedNote();
}

void EditorPane::loadAfterPaint() {
  // Requests made before the paint merge into one. If the focus moves from A to B to C in that
  // time, the callback runs once and reads C from the model, so B is never loaded by it.
  if (std::exchange(loadPending_, true)) return;
  runAfterNextPaint(*this, [this] {
    // Cleared before loading, so that a focus change during the load can schedule another.
    loadPending_ = false;
    // What asked for the note now (a note made here, a link) has opened it already.
    if (state_.loadedNoteID() != state_.model().focusedNoteID()) state_.loadFocusedNote();
  });
}

// With a null editor only the focus counts, since there is no status that could hide the page.
bool EditorPane::isWebViewVisible() const {
  const bool locked = editor_ != nullptr && editor_->status().lockedNoteId().has_value();
  // A page being loaded again may still show the note the list moved away from.
  const bool stale = editor_ != nullptr && editor_->status().showsOtherNote();
  return state_.model().focusedNoteID().has_value() && !locked && !stale;
}

// Derives everything from the current state, so it can be called at any time and in any number. It
// hides QWidget::update(): inside this class the bare name does not request a repaint.
void EditorPane::update() {
  const std::optional<std::string> lockedId =
      editor_ != nullptr ? editor_->status().lockedNoteId() : std::nullopt;
  const bool visible = isWebViewVisible();
  // Never taken out of the window: hidden, it takes no clicks and is left out of accessibility.
  webView_->setVisible(visible);

  // Compared by id, so that repeated updates for the same locked note keep the existing pane and
  // whatever state it holds.
  if (lockedPaneNoteId_ != lockedId) {
    // Another locked note gets a pane of its own.
    delete lockedPane_.data();
    lockedPaneNoteId_ = lockedId;
    if (lockedId) {
      QWidget* pane = lockedPaneFactory() ? lockedPaneFactory()(state_.environment(), *lockedId)
                                          : new LockedNotePaneStandIn(*lockedId);
      // The cover becomes the pane's parent and so its owner.
      pane->setParent(overlay_);
      overlay_->layout()->addWidget(pane);
      lockedPane_ = pane;
    }
  }
  if (lockedPane_) lockedPane_->setVisible(true);
  // A page still handing over the note switched away from stays under the cover: the keys on
  // their way to it belong to that note.
  const bool handsOver = editor_ != nullptr && editor_->status().handsOver();
  // A locked note is excluded because its own pane fills the cover.
  const bool saving = editor_ != nullptr && !lockedId &&
                      (handsOver || editor_->status().showsOtherNote() ||
                       editor_->status().savesBeforeClose());
  placeholder_->setText(q(saving ? texts::saving : texts::noNoteSelected));
  placeholder_->setVisible(saving || (!lockedId && !state_.model().focusedNoteID()));
  // The cover can lie over a page that counts as visible: with a focused note that is handing
  // over, `visible` is true, yet the cover shows the saving text. With no focus it says that no
  // note is selected; with a lock it holds the locked pane alone; with a focused, settled note it
  // is hidden.
  overlay_->setVisible(!visible || handsOver || saving);
  overlay_->raise();

  const std::optional<std::string> error =
      editor_ != nullptr ? editor_->status().recoveryError() : std::nullopt;
  banner_->setVisible(error.has_value());
  if (error) bannerText_->setText(QString::fromStdString(*error));
  // Raised after the cover, so the error and its buttons stay within reach while the page is
  // covered.
  banner_->raise();
  showLocation();
}

// Reads the note from the store at each call. No focus, a missing note and a failed read all leave
// `location` empty, which equals neither value below and hides the bar.
void EditorPane::showLocation() {
  const std::optional<std::string>& id = state_.model().focusedNoteID();
  std::optional<NoteLocation> location;
  if (id) {
    try {
      if (const auto note = state_.environment().store().note(*id)) location = note->location;
    } catch (const std::exception&) {
      // Unreadable: the editor says so itself.
    }
  }
  const bool away = location == NoteLocation::trash || location == NoteLocation::archive;
  if (away)
    locationText_->setText(
        q(location == NoteLocation::trash ? texts::noteInTrash : texts::noteArchived));
  locationBar_->setVisible(away);
}

void EditorPane::restoreFocusedNote() {
  LibraryModel& model = state_.model();
  // A copy, because selecting notes below may change the model's own value.
  const std::optional<std::string> id = model.focusedNoteID();
  if (!id) return;
  // restoreNotes is given no note id, so the selection is first narrowed to the focused note: with
  // A and B selected and A focused, only A stays selected.
  if (model.selectedNoteIDs() != std::set<std::string>{*id}) model.selectNotes({*id});
  model.restoreNotes("restore");
}

void EditorPane::askToDiscard() {
  // The token is fetched when the question is asked, and confirmDiscard() uses this one. With a
  // question already open, a second click only renews the token; without a token there is nothing
  // to ask.
  browserDiscardToken_ = editor_ != nullptr ? editor_->browserDiscardToken() : std::nullopt;
  if (!browserDiscardToken_) return;
  if (discardAlert_) return;
  auto* alert = new QMessageBox(QMessageBox::Warning, q(texts::discardAlertTitle),
                                q(texts::discardAlertTitle), QMessageBox::NoButton, this);
  alert->setInformativeText(q(texts::discardAlertMessage));
  alert->setWindowModality(Qt::WindowModal);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* discard =
      alert->addButton(q(texts::discardUnsavedText), QMessageBox::DestructiveRole);
  QPushButton* keep = alert->addButton(q(texts::keepNoteOpen), QMessageBox::RejectRole);
  // Return and Escape both keep the note open, so losing the text takes a deliberate choice of the
  // other button.
  alert->setDefaultButton(keep);
  alert->setEscapeButton(keep);
  // Only discarding has a handler. After the other answer the token stays stored until the next
  // question overwrites it.
  connect(discard, &QPushButton::clicked, this, [this] { confirmDiscard(); });
  discardAlert_ = alert;
  openModal(*alert);
}

void EditorPane::confirmDiscard() {
  if (browserDiscardToken_ && editor_ != nullptr) {
    editor_->discardBrowserText(*browserDiscardToken_);
    // Follows the discard, so that the load does not start while the discarded text is still held.
    state_.loadFocusedNote();
  }
  // One confirmation is good for one discard.
  browserDiscardToken_.reset();
}

}  // namespace kivo
