#include "notelist/banner_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

#include "library/library_model.h"
#include "notelist/note_list_texts.h"
#include "notelist/symbol_images.h"
#include "notelist/text_lines.h"

namespace kivo {
namespace {

// The message cut after its second line, with an ellipsis.
QString twoLines(const QString& text, const QFont& font, int width) {
  if (width <= 0) return text;
  const TwoLines lines = firstTwoLines(text, font, width);
  if (lines.secondStart >= text.size()) return text;
  return text.left(lines.secondStart).trimmed() + QLatin1Char('\n') + lines.second.text;
}

}  // namespace

class BannerBar::Impl {
 public:
  class TwoLineLabel;

  LibraryModel& model;
  ObservationToken observation;
  QLabel* symbol = nullptr;
  TwoLineLabel* message = nullptr;
  QPushButton* action = nullptr;
  QToolButton* dismiss = nullptr;
};

// A message of at most two lines that re-breaks whenever its width changes.
class BannerBar::Impl::TwoLineLabel final : public QLabel {
 public:
  using QLabel::QLabel;
  void setMessage(const QString& message) {
    message_ = message;
    setToolTip(message);
    rebreak();
  }
  const QString& message() const noexcept { return message_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    rebreak();
  }

 private:
  void rebreak() {
    const QString shown = twoLines(message_, font(), contentsRect().width());
    if (shown != text()) setText(shown);
  }
  QString message_;
};

BannerBar::BannerBar(LibraryModel& model, QWidget* parent)
    : QWidget(parent), impl_(new Impl{model, {}, nullptr, nullptr, nullptr, nullptr}) {
  setObjectName(QStringLiteral("bannerBar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 7, 12, 8);  // one more below for the separator line
  row->setSpacing(8);
  impl_->symbol = new QLabel(this);
  impl_->symbol->setFixedSize(16, 16);
  impl_->message = new Impl::TwoLineLabel(this);
  impl_->message->setObjectName(QStringLiteral("bannerMessage"));
  impl_->message->setWordWrap(false);
  impl_->message->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  QFont callout = font();
  if (callout.pointSizeF() > 0) callout.setPointSizeF(callout.pointSizeF() - 1);
  impl_->message->setFont(callout);
  impl_->action = new QPushButton(this);
  impl_->action->setObjectName(QStringLiteral("bannerAction"));
  impl_->dismiss = new QToolButton(this);
  impl_->dismiss->setObjectName(QStringLiteral("bannerDismiss"));
  impl_->dismiss->setAutoRaise(true);
  impl_->dismiss->setToolTip(QStringLiteral("Dismiss"));
  impl_->dismiss->setAccessibleName(QStringLiteral("Dismiss"));
  row->addWidget(impl_->symbol, 0, Qt::AlignVCenter);
  row->addWidget(impl_->message, 1, Qt::AlignVCenter);
  row->addSpacing(4);
  row->addWidget(impl_->action, 0, Qt::AlignVCenter);
  row->addWidget(impl_->dismiss, 0, Qt::AlignVCenter);

  const auto update = [this] {
    const auto& banner = impl_->model.banner();
    setVisible(banner.has_value());
    if (!banner) return;
    const QPalette& p = palette();
    impl_->symbol->setPixmap(
        symbolIcon(bannerSymbolName(*banner), p.color(QPalette::Link)).pixmap(16, 16));
    QPalette text = impl_->message->palette();
    text.setColor(QPalette::WindowText, p.color(QPalette::HighlightedText));
    impl_->message->setPalette(text);
    impl_->message->setMessage(QString::fromStdString(bannerMessage(*banner)));
    impl_->action->setText(QString::fromStdString(bannerActionTitle(*banner)));
    impl_->dismiss->setIcon(symbolIcon("xmark", p.color(QPalette::PlaceholderText)));
    using B = LibraryBanner;
    // The list of conflict copies comes with its operation.
    bool enabled = !banner->is<B::ConflictCopiesCreated>();
    if (banner->is<B::JournalsMovedAside>())
      enabled = isSignalConnected(QMetaMethod::fromSignal(&BannerBar::settingsRequested));
    impl_->action->setEnabled(enabled);
  };
  impl_->observation = model.observe([update](LibraryModel::Property property) {
    if (property == LibraryModel::Property::banner) update();
  });
  connect(impl_->dismiss, &QToolButton::clicked, this, [this] { impl_->model.dismissBanner(); });
  connect(impl_->action, &QPushButton::clicked, this, [this] {
    const auto banner = impl_->model.banner();
    if (!banner) return;
    LibraryModel& model = impl_->model;
    using B = LibraryBanner;
    if (banner->is<B::JournalsMovedAside>()) {
      model.dismissBanner();
      emit settingsRequested(QStringLiteral("advanced"));
    } else if (banner->is<B::NotesSkipped>()) {
      model.dismissBanner();
      if (banner->as<B::NotesSkipped>().locked > 0) {
        model.openScope(SidebarScope::locked());
      }
    } else if (banner->is<B::LinksUpdated>()) {
      model.undoLinkRewrite(banner->as<B::LinksUpdated>().rewriteId);
    } else if (!banner->is<B::ConflictCopiesCreated>()) {
      model.dismissBanner();
    }
  });
  update();
}

BannerBar::~BannerBar() = default;

void BannerBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& p = palette();
  painter.fillRect(rect(), p.color(QPalette::Base));
  painter.fillRect(rect(), p.color(QPalette::Highlight));
  painter.fillRect(QRect(0, height() - 1, width(), 1), p.color(QPalette::Mid));
}

}  // namespace kivo
