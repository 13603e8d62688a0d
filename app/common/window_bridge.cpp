#include "common/window_bridge.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QList>

#include "common/keyboard_focus.h"

namespace kivo {

namespace {

// Hidden itself or below a hidden widget.
bool isHiddenInWindow(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (w->isHidden()) return true;
    if (w->isWindow()) break;
  }
  return false;
}

// A widget lies in a window once it has a parent; a parentless widget is a window of its own.
QWidget* windowOf(const QWidget* widget) {
  if (widget == nullptr || widget->parentWidget() == nullptr) return nullptr;
  return widget->window();
}

}  // namespace

WindowBridge::WindowBridge() {
  followCommandFocus();
  // The application's focus changes stand for the window's first responder changes.
  responderObservation_ =
      connect(qApp, &QApplication::focusChanged, this, [this] { updateFocus(); });
}

WindowBridge::~WindowBridge() {
  disconnect(responderObservation_);
  disconnect(collapseObservation_);
}

void WindowBridge::setEditorView(QWidget* view) {
  editorView_ = view;
  updateFocus();
}

QWidget* WindowBridge::anchor() const { return anchor_.data(); }

void WindowBridge::setFocus(bool noteList, bool editor) {
  if (noteList == isNoteListFocused_ && editor == isEditorFocused_) return;
  isNoteListFocused_ = noteList;
  isEditorFocused_ = editor;
  emit focusChanged();
}

void WindowBridge::updateFocus() {
  const QWidget* window = windowOf(anchor_.data());
  setFocus(window != nullptr && noteListHasFocus(window),
           window != nullptr && editorHasFocus(window));
}

bool WindowBridge::noteListHasFocus(const QWidget* window) const {
  if (window == nullptr || anchor_.isNull() || windowOf(anchor_.data()) != window ||
      isHiddenInWindow(anchor_.data())) {
    return false;
  }
  const auto* list = qobject_cast<const QAbstractItemView*>(commandFocusWidget(*window));
  if (list == nullptr) return false;
  // A focused list elsewhere in the window (the sidebar) does not count.
  const QWidget* viewport = list->viewport();
  const QPoint centre = viewport->mapTo(window, viewport->rect().center());
  const QRect anchorArea(anchor_->mapTo(window, QPoint(0, 0)), anchor_->size());
  return anchorArea.contains(centre);
}

bool WindowBridge::editorHasFocus(const QWidget* window) const {
  if (window == nullptr || editorView_.isNull() || windowOf(editorView_.data()) != window ||
      isHiddenInWindow(editorView_.data())) {
    return false;
  }
  const QWidget* focused = commandFocusWidget(*window);
  return focused != nullptr &&
         (focused == editorView_.data() || editorView_->isAncestorOf(focused));
}

QSplitter* WindowBridge::splitter() const {
  if (anchor_.isNull()) return nullptr;
  for (QWidget* w = anchor_->parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (auto* found = qobject_cast<QSplitter*>(w)) return found->count() == 3 ? found : nullptr;
  }
  return nullptr;
}

void WindowBridge::observeNoteListItem() {
  QSplitter* found = splitter();
  if (found == nullptr || found == observedSplitter_.data()) return;
  observedSplitter_ = found;
  savedCanCollapse_.reset();
  // A splitter not laid out yet has no sizes: its column counts as open.
  observedCollapsed_ = found->isVisible() && found->sizes().value(1) == 0;
  disconnect(collapseObservation_);
  // The user drags the column shut or open.
  collapseObservation_ =
      connect(found, &QSplitter::splitterMoved, this, [this] { collapseMaybeChanged(); });
}

void WindowBridge::collapseMaybeChanged() {
  if (observedSplitter_.isNull()) return;
  const bool collapsed = observedSplitter_->sizes().value(1) == 0;
  if (collapsed == observedCollapsed_) return;
  observedCollapsed_ = collapsed;
  updateFocus();
  if (onNoteListCollapsedChange) onNoteListCollapsedChange();
}

std::optional<bool> WindowBridge::isNoteListCollapsed() const {
  QSplitter* split = splitter();
  if (split == nullptr) return std::nullopt;
  // A splitter not laid out yet has no sizes: its column counts as open.
  return split->isVisible() && split->sizes().value(1) == 0;
}

bool WindowBridge::setNoteListCollapsed(bool collapsed) {
  QSplitter* split = splitter();
  if (split == nullptr) return !collapsed;
  observeNoteListItem();
  QList<int> sizes = split->sizes();
  const bool isCollapsed = sizes.value(1) == 0;
  observedCollapsed_ = isCollapsed;
  if (isCollapsed != collapsed) {
    if (collapsed) {
      savedCanCollapse_ = split->isCollapsible(1);
      split->setCollapsible(1, true);
      QWidget* column = split->widget(1);
      QWidget* window = windowOf(anchor_.data());
      QWidget* focused = window != nullptr ? window->focusWidget() : nullptr;
      // The focus must not stay inside a column nobody can see.
      if (focused != nullptr && (focused == column || column->isAncestorOf(focused))) {
        focused->clearFocus();
      }
      expandedSize_ = sizes[1];
      sizes[2] += sizes[1];
      sizes[1] = 0;
      split->setSizes(sizes);
    } else {
      const int total = sizes[0] + sizes[1] + sizes[2];
      int width = expandedSize_ > 0 ? expandedSize_ : total / 3;
      width = std::max(width, split->widget(1)->minimumSizeHint().width());
      sizes[1] = width;
      sizes[2] = std::max(0, sizes[2] - width);
      split->setSizes(sizes);
      if (savedCanCollapse_) split->setCollapsible(1, *savedCanCollapse_);
      savedCanCollapse_.reset();
    }
    collapseMaybeChanged();
  }
  return (split->sizes().value(1) == 0) == collapsed;
}

void WindowBridge::anchorMoved(WindowBridgeAnchor* anchor) {
  anchor_ = anchor;
  updateFocus();
  observeNoteListItem();
}

WindowBridgeAnchor::WindowBridgeAnchor(WindowBridge* bridge, QWidget* parent)
    : QWidget(parent), bridge_(bridge) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  followParent();
  if (bridge_) bridge_->anchorMoved(this);
}

void WindowBridgeAnchor::setBridge(WindowBridge* bridge) {
  bridge_ = bridge;
  if (bridge_) bridge_->anchorMoved(this);
}

bool WindowBridgeAnchor::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::ParentChange) {
    followParent();
    if (bridge_) bridge_->anchorMoved(this);
  }
  return handled;
}

bool WindowBridgeAnchor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == followed_.data() && event->type() == QEvent::Resize) {
    setGeometry(followed_->rect());
  }
  return QWidget::eventFilter(watched, event);
}

// Covers exactly the parent's area.
void WindowBridgeAnchor::followParent() {
  if (followed_) followed_->removeEventFilter(this);
  followed_ = parentWidget();
  if (followed_.isNull()) return;
  followed_->installEventFilter(this);
  setGeometry(followed_->rect());
  lower();
}

}  // namespace kivo
