#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPdfDocument;
class QPdfView;
class QPixmap;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace kivo {

class QuickLookController;

// The one preview window of the process, a tool window that is shown again rather than
// made anew: images scaled to fit, PDF files, text read-only, and for anything else its type
// icon, name and size with a way to open it in the desktop's application. Shows the first
// item of its data source. Main thread only.
class QuickLookPanel final : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { none, image, pdf, text, file };

  // The shared panel, made on first use; `create` false only asks whether there is one.
  static QuickLookPanel* shared(bool create = true);
  ~QuickLookPanel() override;

  QuickLookController* dataSource() const { return dataSource_.data(); }
  void setDataSource(QuickLookController* controller) { dataSource_ = controller; }
  // Shows the data source's first item, or nothing without one.
  void reloadData();

  Kind kind() const noexcept { return kind_; }
  const std::optional<std::filesystem::path>& shownFile() const noexcept { return shown_; }
  // Opens the shown file in the desktop's application; tests replace it.
  std::function<void(const std::filesystem::path&)> openExternally;

  static constexpr const char* openTitle = "Open With Default Application";
  // Text files are shown up to this many bytes.
  static constexpr std::int64_t textLimit = 1 << 20;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QuickLookPanel();
  void showImage(const std::filesystem::path& file);
  void showPdf(const std::filesystem::path& file);
  void showText(const std::filesystem::path& file);
  void showFile(const std::filesystem::path& file);
  void scaleImage();

  QPointer<QuickLookController> dataSource_;
  Kind kind_ = Kind::none;
  std::optional<std::filesystem::path> shown_;
  QStackedWidget* pages_ = nullptr;
  QLabel* image_ = nullptr;
  QPixmap* original_ = nullptr;
  QPdfView* pdfView_ = nullptr;
  QPdfDocument* pdf_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QLabel* icon_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* size_ = nullptr;
  QPushButton* open_ = nullptr;
};

// Previews one attachment file at a time in the shared panel, as its data source. One per
// editor, owned by the editor's attachment controller. Main thread only.
class QuickLookController final : public QObject {
  Q_OBJECT
 public:
  QuickLookController() = default;
  ~QuickLookController() override;

  const std::vector<std::filesystem::path>& items() const noexcept { return items_; }
  // The file alone becomes the items, and the panel shows it: reloaded in place when it is
  // already up, else brought up in front.
  void show(const std::filesystem::path& file);
  std::size_t numberOfPreviewItems() const noexcept { return items_.size(); }
  std::optional<std::filesystem::path> previewItem(std::int64_t index) const;
  // Leaves the panel, unless another controller has taken it over since.
  void detach(QuickLookPanel& panel);

 private:
  std::vector<std::filesystem::path> items_;
};

}  // namespace kivo
