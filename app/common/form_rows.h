#pragma once

#include <QGridLayout>
#include <QPointer>
#include <QString>
#include <vector>

namespace kivo {

// The rows of a form: a label beside its field, or one widget across both columns. A hidden
// widget's row takes no room, and hiding and showing rows is safe at any time. Forms whose rows
// come and go use this instead of QFormLayout: Qt 6.4's keeps the place a row had before it was
// hidden, so a hidden row's old height lands on another row or, with wrapping text in the form,
// past the end of the form's own buffer.
class FormRows final : public QGridLayout {
 public:
  explicit FormRows(QWidget* parent = nullptr);

  void addRow(QWidget* label, QWidget* field);
  void addRow(QWidget* label, QLayout* field);
  // A label of `text` for `field`, its buddy.
  void addRow(const QString& text, QWidget* field);
  void addRow(const QString& text, QLayout* field);
  // One widget or layout across both columns.
  void addRow(QWidget* widget);
  void addRow(QLayout* layout);

  // Shows or hides the row of `field`, its label with it.
  void setRowVisible(QWidget* field, bool visible);

  void setGeometry(const QRect& rect) override;

 private:
  struct Labeled {
    QPointer<QWidget> label;
    QPointer<QWidget> field;
    int row;
  };
  void addLabel(QWidget* label, QWidget* field);

  int next_ = 0;
  std::vector<Labeled> labeled_;
};

}  // namespace kivo
