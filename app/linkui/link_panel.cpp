#include "linkui/link_panel.h"

#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace kivo {

QRect linkPanelAnchor(const CaretRect& caret, double zoom, const QRect& bounds) {
  const double width = std::max(caret.width * zoom, 1.0);
  const double height = std::max(caret.height * zoom, 1.0);
  double x = caret.x * zoom;
  double y = caret.y * zoom;
  x = std::min(std::max(x, double(bounds.left())), double(bounds.left() + bounds.width()) - width);
  y = std::min(std::max(y, double(bounds.top())), double(bounds.top() + bounds.height()) - height);
  return QRect(int(std::lround(x)), int(std::lround(y)), int(std::lround(width)),
               int(std::lround(height)));
}

LinkPanelView::LinkPanelView(std::shared_ptr<LinkPanelModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(14, 14, 14, 14);
  stack->setSpacing(12);
  auto* form = new QFormLayout;
  title_ = new QLineEdit(QString::fromStdString(model_->title()));
  url_ = new QLineEdit(QString::fromStdString(model_->url()));
  url_->setPlaceholderText(QStringLiteral("https://"));
  form->addRow(QStringLiteral("Title"), title_);
  form->addRow(QStringLiteral("URL"), url_);
  stack->addLayout(form);
  auto* row = new QHBoxLayout;
  if (model_->isEditing()) {
    remove_ = new QPushButton(QStringLiteral("Remove Link"));
    row->addWidget(remove_);
  }
  row->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"));
  main_ = new QPushButton(model_->isEditing() ? QStringLiteral("Update")
                                              : QStringLiteral("Add Link"));
  main_->setDefault(true);
  row->addWidget(cancel_);
  row->addWidget(main_);
  stack->addLayout(row);
  setFixedWidth(340);

  LinkPanelModel* raw = model_.get();
  connect(title_, &QLineEdit::textChanged, this,
          [raw](const QString& text) { raw->setTitle(text.toStdString()); });
  connect(url_, &QLineEdit::textChanged, this,
          [raw](const QString& text) { raw->setUrl(text.toStdString()); });
  connect(title_, &QLineEdit::returnPressed, this, &LinkPanelView::apply);
  connect(url_, &QLineEdit::returnPressed, this, &LinkPanelView::apply);
  connect(main_, &QPushButton::clicked, this, &LinkPanelView::apply);
  connect(cancel_, &QPushButton::clicked, this,
          [raw] { raw->finish(LinkPanelModel::Cancel{}); });
  if (remove_)
    connect(remove_, &QPushButton::clicked, this,
            [raw] { raw->finish(LinkPanelModel::Remove{}); });
  // Typing goes to the address first.
  url_->setFocus();
}

void LinkPanelView::apply() {
  model_->finish(LinkPanelModel::Apply{model_->title(), model_->url()});
}

namespace {

// The popup: it tells the panel when it closes, however that happened.
class LinkPopover final : public QWidget {
 public:
  LinkPopover(LinkPanel& panel, QWidget* parent)
      : QWidget(parent, Qt::Popup), panel_(panel) {
    setAttribute(Qt::WA_DeleteOnClose);
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      close();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (!told_) {
      told_ = true;
      panel_.popoverDidClose(this);
    }
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    if (!told_) {
      told_ = true;
      panel_.popoverDidClose(this);
    }
  }

 private:
  LinkPanel& panel_;
  bool told_ = false;
};

}  // namespace

LinkPanel::~LinkPanel() {
  if (popover_) {
    QWidget* popover = popover_.data();
    popover_.clear();
    popover->deleteLater();
  }
}

void LinkPanel::show(std::shared_ptr<LinkPanelModel> model, QWidget* webView,
                     const CaretRect& caret, double zoom) {
  if (model_) model_->finish(LinkPanelModel::Cancel{});
  auto* popover = new LinkPopover(*this, webView ? webView->window() : nullptr);
  auto* layout = new QVBoxLayout(popover);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new LinkPanelView(model, popover);
  layout->addWidget(view);
  QPointer<QWidget> weakPopover = popover;
  model->dismiss = [weakPopover] {
    if (weakPopover) weakPopover->close();
  };
  popover_ = popover;
  model_ = std::move(model);
  popover->adjustSize();
  QPoint at(0, 0);
  if (webView) {
    const QRect anchor = linkPanelAnchor(caret, zoom, webView->rect());
    // Below the caret, centred on it.
    at = webView->mapToGlobal(
        QPoint(anchor.center().x() - popover->width() / 2, anchor.bottom() + 1));
  }
  popover->move(at);
  popover->show();
  view->urlField()->setFocus();
}

void LinkPanel::popoverDidClose(QWidget* popover) {
  if (popover != popover_.data()) return;
  auto model = std::exchange(model_, nullptr);
  popover_.clear();
  if (model) model->finish(LinkPanelModel::Cancel{});
}

}  // namespace kivo
