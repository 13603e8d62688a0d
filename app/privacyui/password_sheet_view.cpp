#include "privacyui/password_sheet_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/accessible_alert.h"
#include "privacyui/password_text_field.h"
#include "privacyui/privacy_style.h"

namespace kivo {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

PasswordSheetView::PasswordSheetView(std::shared_ptr<PasswordSheetModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
  setObjectName(QStringLiteral("PasswordSheet"));
  if (parent != nullptr) setPalette(sheetPalette(*parent));
  const PasswordSheetModel::Texts texts = PasswordSheetModel::texts(model_->kind());
  setWindowTitle(qs(texts.title));
  setFixedWidth(sheetWidth);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setSpacing(14);

  auto* title = new QLabel(qs(texts.title), this);
  QFont headline = title->font();
  headline.setBold(true);
  title->setFont(headline);
  stack->addWidget(title);

  auto* message = new QLabel(qs(texts.message), this);
  styleAsSecondary(*message);
  stack->addWidget(message);

  auto* fieldStack = new QVBoxLayout;
  fieldStack->setSpacing(8);
  for (std::size_t i = 0; i < texts.fields.size(); ++i) {
    const PasswordSheetModel::Field field = texts.fields[i].field;
    auto* edit = new PasswordTextField(qs(texts.fields[i].label), i == 0, this);
    edit->onTextChanged = [this, field](const std::string& text) { model_->setText(field, text); };
    edit->onSubmit = [this] { model_->submit(); };
    fields_.push_back(edit);
    fieldStack->addWidget(edit);
  }
  stack->addLayout(fieldStack);

  mismatch_ = new QLabel(this);
  styleAsFailure(*mismatch_);
  stack->addWidget(mismatch_);

  if (texts.warning) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(symbolLabel("dialog-warning", 16, QStyle::SP_MessageBoxWarning, this), 0,
                   Qt::AlignTop);
    auto* warning = new QLabel(qs(*texts.warning), this);
    warning->setWordWrap(true);
    QFont callout = warning->font();
    callout.setPointSizeF(callout.pointSizeF() * 0.92);
    warning->setFont(callout);
    row->addWidget(warning, 1);
    stack->addLayout(row);
  }

  error_ = new QLabel(this);
  styleAsFailure(*error_);
  error_->setAccessibleDescription(QStringLiteral("updates frequently"));
  stack->addWidget(error_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(40, 10);
  buttons->addWidget(progress_);
  buttons->addStretch(1);
  if (model_->kind().isUnlock()) {
    keyring_ = new QPushButton(QString::fromLatin1(PasswordSheetModel::keyringButton), this);
    keyring_->setAutoDefault(false);
    connect(keyring_, &QPushButton::clicked, this, [this] { model_->unlockWithTouchID(); });
    buttons->addWidget(keyring_);
  }
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancel(); });
  buttons->addWidget(cancel_);
  primary_ = new QPushButton(qs(texts.primaryButton), this);
  primary_->setDefault(true);
  connect(primary_, &QPushButton::clicked, this, [this] { model_->submit(); });
  buttons->addWidget(primary_);
  stack->addLayout(buttons);

  observation_ = model_->observe([this](PasswordSheetModel::Property) { refresh(); });
  refresh();
}

PasswordSheetView::~PasswordSheetView() = default;

void PasswordSheetView::refresh() {
  const PasswordSheetModel::Texts texts = PasswordSheetModel::texts(model_->kind());
  for (std::size_t i = 0; i < fields_.size(); ++i)
    fields_[i]->update(model_->text(texts.fields[i].field), !model_->isWorking());
  const auto mismatch = model_->mismatchMessage();
  mismatch_->setText(mismatch ? qs(*mismatch) : QString());
  mismatch_->setVisible(mismatch.has_value());
  const auto& error = model_->errorMessage();
  const bool appears = error && (error_->isHidden() || error_->text() != qs(*error));
  error_->setText(error ? qs(*error) : QString());
  error_->setVisible(error.has_value());
  if (appears) {
    alertAssistiveTechnologies(error_);
    readOut_ = true;
  }
  // The reason is read out with the keyboard on it; typing goes on in the emptied field, which
  // had the keyboard back.
  if (readOut_ && !model_->isWorking()) {
    readOut_ = false;
    for (QWidget* field : fields_)
      if (error && field->hasFocus()) putKeyboardOnMessage(error_, field);
  }
  progress_->setVisible(model_->isWorking());
  if (keyring_ != nullptr) {
    keyring_->setVisible(model_->canUseTouchID());
    keyring_->setEnabled(!model_->isWorking());
  }
  primary_->setEnabled(model_->canSubmit());
  adjustSize();
}

void PasswordSheetView::showEvent(QShowEvent* event) {
  model_->openScope();
  refresh();
  QDialog::showEvent(event);
}

void PasswordSheetView::reject() { model_->cancel(); }

}  // namespace kivo
