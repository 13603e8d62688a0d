/*
 * Previews one file in a tool window shared by the whole process. A controller stores the file,
 * makes itself the panel's data source and calls reloadData(), which fetches item 0 back through
 * previewItem() and picks a page by MIME type. Images, PDFs and text have pages of their own;
 * other types, and files that cannot be loaded, get a page with icon, name and size. The panel can
 * outlive a controller, so a controller detaches itself when it is destroyed.
 */
#include "quicklook/quick_look_controller.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPdfDocument>
#include <QPdfView>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace kivo {

namespace fs = std::filesystem;

namespace {

QString qPath(const fs::path& path) { return QString::fromStdString(path.string()); }

// The QPointer turns null when the panel is destroyed, so the next shared() call makes a new one
// instead of returning a dangling pointer.
QPointer<QuickLookPanel>& sharedPanel() {
  static QPointer<QuickLookPanel> panel;
  return panel;
}

}  // namespace

// ---- the panel

QuickLookPanel* QuickLookPanel::shared(bool create) {
  QPointer<QuickLookPanel>& panel = sharedPanel();
  if (panel.isNull() && create) panel = new QuickLookPanel();
  return panel.data();
}

QuickLookPanel::QuickLookPanel() : QWidget(nullptr, Qt::Tool) {
  setObjectName(QStringLiteral("quickLookPanel"));
  // An open preview does not count as a window that keeps the application running.
  setAttribute(Qt::WA_QuitOnClose, false);
  resize(640, 480);
  openExternally = [](const fs::path& file) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(qPath(file)));
  };

  pages_ = new QStackedWidget(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pages_);

  image_ = new QLabel(pages_);
  image_->setObjectName(QStringLiteral("quickLookImage"));
  image_->setAlignment(Qt::AlignCenter);
  // The label follows the window, never the pixmap, so the image scales down as well as up.
  image_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  // The layout gives the label its size after the panel's own resize, so the label is watched
  // directly and the image scaled to what it really got.
  image_->installEventFilter(this);
  pages_->addWidget(image_);

  pdf_ = new QPdfDocument(this);
  pdfView_ = new QPdfView(pages_);
  pdfView_->setObjectName(QStringLiteral("quickLookPdf"));
  pdfView_->setDocument(pdf_);
  pdfView_->setPageMode(QPdfView::PageMode::MultiPage);
  pdfView_->setZoomMode(QPdfView::ZoomMode::FitToWidth);
  pages_->addWidget(pdfView_);

  text_ = new QPlainTextEdit(pages_);
  text_->setObjectName(QStringLiteral("quickLookText"));
  text_->setReadOnly(true);
  pages_->addWidget(text_);

  auto* file = new QWidget(pages_);
  auto* column = new QVBoxLayout(file);
  column->addStretch();
  icon_ = new QLabel(file);
  icon_->setAlignment(Qt::AlignCenter);
  name_ = new QLabel(file);
  name_->setObjectName(QStringLiteral("quickLookName"));
  name_->setAlignment(Qt::AlignCenter);
  name_->setTextFormat(Qt::PlainText);
  QFont bold = name_->font();
  bold.setBold(true);
  name_->setFont(bold);
  size_ = new QLabel(file);
  size_->setObjectName(QStringLiteral("quickLookSize"));
  size_->setAlignment(Qt::AlignCenter);
  open_ = new QPushButton(QString::fromUtf8(openTitle), file);
  open_->setObjectName(QStringLiteral("quickLookOpen"));
  column->addWidget(icon_);
  column->addWidget(name_);
  column->addWidget(size_);
  column->addWidget(open_, 0, Qt::AlignHCenter);
  column->addStretch();
  // Fourth page added, after image, PDF and text, so its index is 3. showFile() selects it by that
  // number; a page inserted earlier would shift it.
  pages_->addWidget(file);
  connect(open_, &QPushButton::clicked, this, [this] {
    if (shown_ && openExternally) openExternally(*shown_);
  });
}

// A QPixmap is no QObject and has no parent to delete it.
QuickLookPanel::~QuickLookPanel() { delete original_; }

void QuickLookPanel::reloadData() {
  const auto file = dataSource_ ? dataSource_->previewItem(0) : std::nullopt;
  shown_ = file;
  pdf_->close();
  // Leaves null behind, so scaleImage() does nothing on a resize while a PDF, a text or no file is
  // shown.
  delete std::exchange(original_, nullptr);
  if (!file) {
    kind_ = Kind::none;
    setWindowTitle(QString());
    // The cleared image label serves as the empty page.
    image_->clear();
    pages_->setCurrentWidget(image_);
    return;
  }
  setWindowTitle(QString::fromStdString(file->filename().string()));
  const QMimeType type = QMimeDatabase().mimeTypeForFile(qPath(*file));
  // Images are tested before text because some types are both: image/svg+xml descends from XML and
  // so from plain text. It is drawn when Qt has a reader for it and otherwise shown as source.
  if (type.name().startsWith(QLatin1String("image/")) &&
      QImageReader::supportedMimeTypes().contains(type.name().toLatin1())) {
    showImage(*file);
  } else if (type.inherits(QStringLiteral("application/pdf"))) {
    showPdf(*file);
  } else if (type.inherits(QStringLiteral("text/plain"))) {
    showText(*file);
  } else {
    showFile(*file);
  }
}

void QuickLookPanel::showImage(const fs::path& file) {
  QImageReader reader(qPath(file));
  // Applies the orientation stored in the file; without it a photo taken sideways would lie on its
  // side.
  reader.setAutoTransform(true);
  const QImage image = reader.read();
  // kind_ is set only after decoding worked, so a damaged image ends up as Kind::file.
  if (image.isNull()) return showFile(file);
  kind_ = Kind::image;
  original_ = new QPixmap(QPixmap::fromImage(image));
  pages_->setCurrentWidget(image_);
  scaleImage();
}

void QuickLookPanel::showPdf(const fs::path& file) {
  // A document that loads but has no pages is treated like a failed load, as there would be
  // nothing to see.
  if (pdf_->load(qPath(file)) != QPdfDocument::Error::None || pdf_->pageCount() == 0) {
    pdf_->close();
    return showFile(file);
  }
  kind_ = Kind::pdf;
  pages_->setCurrentWidget(pdfView_);
}

void QuickLookPanel::showText(const fs::path& file) {
  QFile input(qPath(file));
  if (!input.open(QIODevice::ReadOnly)) return showFile(file);
  kind_ = Kind::text;
  // Reads at most textLimit bytes, so a huge log does not have to fit in memory.
  text_->setPlainText(QString::fromUtf8(input.read(textLimit)));
  pages_->setCurrentWidget(text_);
}

void QuickLookPanel::showFile(const fs::path& file) {
  kind_ = Kind::file;
  const QFileInfo info(qPath(file));
  icon_->setPixmap(QFileIconProvider().icon(info).pixmap(64, 64));
  name_->setText(info.fileName());
  size_->setText(QLocale().formattedDataSize(info.size()));
  pages_->setCurrentWidget(pages_->widget(3));
}

void QuickLookPanel::scaleImage() {
  if (!original_) return;
  // Never enlarged: a small image stays sharp at its own size.
  const QSize label = image_->size();
  // A label not laid out yet is a pixel or less, and the panel's size stands in for it. In a
  // 640x480 label a 2000x1000 image becomes 640x320, while a 300x200 one has its room cut to
  // 300x200 and keeps its size.
  const QSize room =
      (label.width() > 1 && label.height() > 1 ? label : size()).boundedTo(original_->size());
  image_->setPixmap(original_->scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

bool QuickLookPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == image_ && event->type() == QEvent::Resize) scaleImage();
  // The event is passed on, so the label still handles its own resize.
  return QWidget::eventFilter(watched, event);
}

// ---- the controller

QuickLookController::~QuickLookController() {
  // Asks without creating, so that destroying a controller never brings up a new panel.
  if (QuickLookPanel* panel = QuickLookPanel::shared(false)) detach(*panel);
}

void QuickLookController::show(const fs::path& file) {
  // Must be set before reloadData(), which reads the file back from here.
  items_ = {file};
  QuickLookPanel* panel = QuickLookPanel::shared();
  if (panel == nullptr) return;
  panel->setDataSource(this);
  panel->reloadData();
  if (!panel->isVisible()) panel->show();
  panel->raise();
  panel->activateWindow();
}

std::optional<fs::path> QuickLookController::previewItem(std::int64_t index) const {
  // The sign is checked before the cast, since -1 would turn into a huge index. Out of range gives
  // no item, which the panel shows as empty.
  if (index < 0 || index >= static_cast<std::int64_t>(items_.size())) return std::nullopt;
  return items_[static_cast<std::size_t>(index)];
}

void QuickLookController::detach(QuickLookPanel& panel) {
  // Another controller may have taken the panel over. If A shows a file, then B does, destroying A
  // leaves B's preview connected.
  if (panel.dataSource() == this) panel.setDataSource(nullptr);
}

}  // namespace kivo
