#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <memory>

#include "editor/editor_payloads.h"
#include "linkui/link_panel_model.h"

class QLineEdit;
class QPushButton;

namespace kivo {

// Where the popover points, in the view's coordinates (top-left origin): the caret rectangle
// scaled by the zoom, at least 1 × 1, moved inside `bounds`.
QRect linkPanelAnchor(const CaretRect& caret, double zoom, const QRect& bounds);

// The form of one link: "Title", "URL", "Remove Link" for an existing link, "Cancel" and the
// main button. Return in either field applies.
class LinkPanelView final : public QWidget {
  Q_OBJECT
 public:
  LinkPanelView(std::shared_ptr<LinkPanelModel> model, QWidget* parent = nullptr);

  QLineEdit* titleField() const { return title_; }
  QLineEdit* urlField() const { return url_; }
  QPushButton* removeButton() const { return remove_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* mainButton() const { return main_; }
  void apply();

 private:
  std::shared_ptr<LinkPanelModel> model_;
  QLineEdit* title_ = nullptr;
  QLineEdit* url_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* main_ = nullptr;
};

// Shows one link model at a time in a popup over the editor; a second model cancels the first.
// A popup closed without an answer (a click outside, Escape) answers cancel.
class LinkPanel {
 public:
  LinkPanel() = default;
  ~LinkPanel();
  LinkPanel(const LinkPanel&) = delete;
  LinkPanel& operator=(const LinkPanel&) = delete;

  void show(std::shared_ptr<LinkPanelModel> model, QWidget* webView, const CaretRect& caret,
            double zoom);
  QWidget* popover() const { return popover_.data(); }
  const std::shared_ptr<LinkPanelModel>& model() const noexcept { return model_; }
  // The popup told that it closed.
  void popoverDidClose(QWidget* popover);

 private:
  QPointer<QWidget> popover_;
  std::shared_ptr<LinkPanelModel> model_;
};

}  // namespace kivo
