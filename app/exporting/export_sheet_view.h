#pragma once

#include <QDialog>
#include <QPointer>
#include <filesystem>
#include <functional>

#include "exporting/export_model.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kivo {

// A collapsed list of report lines: "Errors (3)", opened into a selectable monospaced box.
class ExportReportLines final : public QWidget {
 public:
  ExportReportLines(const QString& title, const std::vector<std::string>& lines,
                    QWidget* parent = nullptr);
  QPushButton* toggle() const noexcept { return toggle_; }

 private:
  QPushButton* toggle_;
};

// The report of a finished run.
class ExportReportView final : public QWidget {
 public:
  explicit ExportReportView(const ExportReportSummary& summary, QWidget* parent = nullptr);
};

// The sheet of a window's export: progress and Cancel, then the report or the failure.
// Shown while the model is not idle; everything in it follows the model.
class ExportSheet final : public QDialog {
 public:
  // Reveals the destination in the file manager.
  using Reveal = std::function<void(const std::filesystem::path&)>;

  ExportSheet(ExportModel& model, Reveal reveal, QWidget* parent);
  QLabel* titleLabel() const noexcept { return title_; }
  // Escape: Cancel during a run, Done otherwise.
  void reject() override;

 private:
  void rebuild();

  ExportModel& model_;
  Reveal reveal_;
  QLabel* title_;
  QWidget* body_ = nullptr;
  QWidget* buttons_ = nullptr;
  QVBoxLayout* layout_;
  ObservationToken observation_;
};

// Keeps a sheet up on `window` whenever the model is not idle.
class ExportPresentation final {
 public:
  ExportPresentation(ExportModel& model, QWidget* window, ExportSheet::Reveal reveal);
  // The sheet reads the model: it goes with the presentation.
  ~ExportPresentation() { delete sheet_.data(); }
  ExportPresentation(const ExportPresentation&) = delete;
  ExportPresentation& operator=(const ExportPresentation&) = delete;
  ExportSheet* sheet() const noexcept { return sheet_; }

 private:
  void sync();
  ExportModel& model_;
  QWidget* window_;
  ExportSheet::Reveal reveal_;
  QPointer<ExportSheet> sheet_;
  ObservationToken observation_;
};

}  // namespace kivo
