#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "importui/import_model.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kivo {

// The bar and caption of a running import.
class ImportProgressView final : public QWidget {
 public:
  ImportProgressView(std::int64_t done, std::int64_t total, bool cancelling,
                     QWidget* parent = nullptr);
  // "Cancelling…", "Reading notes…" before the total is known, else "3 of 10 notes".
  static std::string label(std::int64_t done, std::int64_t total, bool cancelling);

  QProgressBar* bar() const { return bar_; }
  QLabel* caption() const { return caption_; }

 private:
  QProgressBar* bar_;
  QLabel* caption_;
};

// Lines of a report behind a closed disclosure, "Errors (3)"; nothing without lines.
class ReportLines final : public QWidget {
 public:
  ReportLines(const std::string& title, const std::vector<std::string>& lines,
              const QString& iconName, QWidget* parent = nullptr);

  QToolButton* disclosure() const { return disclosure_; }
  QPlainTextEdit* text() const { return text_; }

 private:
  QToolButton* disclosure_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
};

// The counts of a finished run, its errors and its warnings.
class ImportReportView final : public QWidget {
 public:
  explicit ImportReportView(const ImportSummary& summary, QWidget* parent = nullptr);
};

// Progress, report or failure of the model's current run; nothing while idle.
class ImportPhaseView final : public QWidget {
 public:
  explicit ImportPhaseView(const ImportPhase& phase, QWidget* parent = nullptr);
};

// The foot of every import sheet: Cancel and start while idle, Cancel while running, Done after.
class ImportSheetButtons final : public QWidget {
 public:
  ImportSheetButtons(ImportModel& model, const std::string& startTitle, bool canStart,
                     std::function<void()> start, QWidget* parent = nullptr);

  std::vector<QPushButton*> buttons() const { return buttons_; }

 private:
  std::vector<QPushButton*> buttons_;
};

}  // namespace kivo
