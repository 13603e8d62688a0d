#include "syncpane/sync_server_section.h"

#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "common/accessible_alert.h"
#include "common/modal_open.h"
#include "common/settings_form.h"
#include "common/window_placement.h"
#include "foundation/error.h"

namespace kivo {

namespace {

constexpr const char* kIntro =
    "Enter the address of your Kivo Notes sync server. The server prints its address when it "
    "starts.";
constexpr const char* kAddressLabel = "Server address";
constexpr const char* kPlaceholder = "https://sync.example.org";
constexpr const char* kCheck = "Check Server";
constexpr const char* kChecking = "Checking the server\u2026";
constexpr const char* kChooseCertificate = "Choose Certificate File\u2026";
constexpr const char* kForgetCertificate = "Trust System Certificates Only";
constexpr const char* kFingerprintPrefix = "Trusted certificate SHA-256: ";
constexpr const char* kNoCertificate = "That file holds no certificate.";
constexpr const char* kUnreadable = "That file could not be read.";
constexpr const char* kSave = "Use This Server";
constexpr const char* kSignedIn = "Sign out to use another server.";
constexpr const char* kCertificateFilter = "Certificates (*.pem *.crt *.cer);;All files (*)";

}  // namespace

SyncServerSection::SyncServerSection(SyncController& sync, std::function<void()> saved,
                                     QWidget* parent)
    : QWidget(parent), form_(sync), saved_(std::move(saved)) {
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 0, 0, 0);
  intro_ = settingsText(kIntro, this);
  rows->addWidget(intro_);
  auto* label = new QLabel(QString::fromUtf8(kAddressLabel), this);
  rows->addWidget(label);
  address_ = new QLineEdit(qtext(form_.address()), this);
  address_->setObjectName(QStringLiteral("sync-server-address"));
  address_->setPlaceholderText(QString::fromUtf8(kPlaceholder));
  address_->setAccessibleName(QString::fromUtf8(kAddressLabel));
  label->setBuddy(address_);
  rows->addWidget(address_);
  problem_ = settingsFootnote("", this);
  problem_->setObjectName(QStringLiteral("sync-server-problem"));
  // Red that still reads on the dark appearance's ground.
  tintText(*problem_, QColor(0xd7, 0x00, 0x15));
  rows->addWidget(problem_);

  auto* certificateLine = new QHBoxLayout;
  chooseCertificate_ = settingsButton(kChooseCertificate, this);
  chooseCertificate_->setObjectName(QStringLiteral("sync-server-choose-certificate"));
  certificateLine->addWidget(chooseCertificate_);
  forgetCertificate_ = settingsButton(kForgetCertificate, this);
  forgetCertificate_->setObjectName(QStringLiteral("sync-server-forget-certificate"));
  certificateLine->addWidget(forgetCertificate_);
  certificateLine->addStretch(1);
  rows->addLayout(certificateLine);
  fingerprint_ = settingsFootnote("", this);
  fingerprint_->setObjectName(QStringLiteral("sync-server-fingerprint"));
  fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  rows->addWidget(fingerprint_);

  auto* buttons = new QHBoxLayout;
  check_ = settingsButton(kCheck, this);
  check_->setObjectName(QStringLiteral("sync-server-check"));
  buttons->addWidget(check_);
  save_ = settingsButton(kSave, this);
  save_->setObjectName(QStringLiteral("sync-server-save"));
  buttons->addWidget(save_);
  buttons->addStretch(1);
  rows->addLayout(buttons);
  result_ = settingsText("", this);
  result_->setObjectName(QStringLiteral("sync-server-result"));
  // Takes the keyboard from a button that the check or the save disables, never by Tab.
  result_->setFocusPolicy(Qt::ClickFocus);
  rows->addWidget(result_);
  signedIn_ = settingsFootnote(kSignedIn, this);
  rows->addWidget(signedIn_);
  // Tab from the result the keyboard waited on goes on to Use This Server, not past the section.
  QWidget::setTabOrder(check_, result_);
  QWidget::setTabOrder(result_, save_);

  connect(address_, &QLineEdit::textEdited, this, [this](const QString& text) {
    form_.setAddress(text.trimmed().toStdString());
    refresh();
  });
  connect(address_, &QLineEdit::returnPressed, this, [this] {
    if (form_.checkEnabled()) startCheck();
  });
  connect(check_, &QPushButton::clicked, this, [this] { startCheck(); });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  connect(chooseCertificate_, &QPushButton::clicked, this, [this] { askForCertificateFile(); });
  connect(forgetCertificate_, &QPushButton::clicked, this, [this] {
    form_.forgetCertificate();
    refresh();
  });
  refresh();
}

QFileDialog* certificateChooser(QWidget* parent) {
  // From the home folder, where a copied CA file lies, not the working folder of whoever started
  // the application.
  auto* dialog = new QFileDialog(parent, QString::fromUtf8(kChooseCertificate), QDir::homePath(),
                                 QString::fromUtf8(kCertificateFilter));
  dialog->setObjectName(QStringLiteral("sync-server-certificate-chooser"));
  // Qt's own chooser, whose size is ours to fit to the screen.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  // Its own size at a large scale is taller than a small screen.
  placeOnScreen(*dialog);
  return dialog;
}

QFileDialog* SyncServerSection::askForCertificateFile() {
  if (certificateDialog_) return certificateDialog_;
  // Opened, not run in a loop of its own: the tab may be rebuilt while the chooser is up, and a
  // chooser that returned into a section gone meanwhile left the window taking no input.
  QFileDialog* dialog = certificateChooser(this);
  connect(dialog, &QFileDialog::fileSelected, this,
          [this](const QString& path) { chooseCertificateFile(path); });
  connect(dialog, &QDialog::finished, this, [this] {
    // The keyboard goes back to the button that opened the chooser, in the settings window.
    if (QWidget* settings = window()) settings->activateWindow();
    if (chooseCertificate_->isVisible()) chooseCertificate_->setFocus(Qt::OtherFocusReason);
  });
  certificateDialog_ = dialog;
  openModal(*dialog);
  return dialog;
}

SyncServerSection::~SyncServerSection() {
  checker_.request_stop();
  if (checker_.joinable()) checker_.join();
}

bool SyncServerSection::chooseCertificateFile(const QString& path) {
  QFile file(path);
  // A certificate file is small; anything larger is not one.
  if (!file.open(QIODevice::ReadOnly) || file.size() > 1'000'000) {
    result_->setText(QString::fromUtf8(kUnreadable));
    return false;
  }
  const QByteArray bytes = file.readAll();
  if (!form_.chooseCertificate(bytes.toStdString())) {
    result_->setText(QString::fromUtf8(kNoCertificate));
    return false;
  }
  result_->clear();
  refresh();
  return true;
}

void SyncServerSection::startCheck() {
  if (!form_.checkEnabled()) return;
  const HttpsClientOptions session = form_.beginCheck();
  const std::string address = form_.address();
  const bool fromButton = check_->hasFocus();
  refresh();
  // The disabled button would hand the keyboard on through the window to the tab bar: it waits
  // on the result, which is read out when it comes.
  if (fromButton) {
    result_->setText(QString::fromUtf8(kChecking));
    result_->setVisible(true);
    result_->setFocus(Qt::OtherFocusReason);
  }
  if (checker_.joinable()) checker_.join();
  QPointer<SyncServerSection> self(this);
  checker_ = std::jthread([self, session, address](std::stop_token stop) {
    SyncServerCheck result;
    try {
      result = checkSyncServer(address, session, stop);
    } catch (const Cancelled&) {
      return;
    } catch (...) {
      result = failedSyncServerCheck(std::current_exception());
    }
    // The section outlives the thread: its destructor joins it.
    QMetaObject::invokeMethod(
        self.data(),
        [self, result = std::move(result)]() mutable {
          if (!self) return;
          self->form_.finishCheck(std::move(result));
          self->refresh();
          self->announceResult();
        },
        Qt::QueuedConnection);
  });
}

void SyncServerSection::save() {
  const bool fromButton = save_->hasFocus();
  if (!form_.save()) return;
  address_->setText(qtext(form_.address()));
  refresh();
  // The server saved again is no change: the button is disabled, and the keyboard goes to what
  // the check found, read out anew, instead of on through the window.
  if (fromButton && !save_->isEnabled() && result_->isVisibleTo(this)) {
    result_->setFocus(Qt::OtherFocusReason);
    announceResult();
  }
  if (saved_) saved_();
}

void SyncServerSection::announceResult() {
  if (!result_->isVisibleTo(this) || result_->text().isEmpty()) return;
  ++announcements_;
  alertAssistiveTechnologies(result_);
}

void SyncServerSection::refresh() {
  const bool editable = form_.editable();
  intro_->setVisible(form_.savedAddress().empty());
  address_->setReadOnly(!editable);
  const std::optional<std::string> problem = editable ? form_.problem() : std::nullopt;
  problem_->setText(qtext(problem.value_or("")));
  problem_->setVisible(problem.has_value());
  // What is wrong with the address is read with the field.
  address_->setAccessibleDescription(problem_->text());
  check_->setVisible(editable);
  check_->setEnabled(form_.checkEnabled());
  check_->setText(QString::fromUtf8(form_.checking() ? kChecking : kCheck));
  save_->setVisible(editable);
  save_->setEnabled(form_.saveEnabled());
  chooseCertificate_->setVisible(editable);
  forgetCertificate_->setVisible(editable && form_.certificate().has_value());
  const std::optional<std::string> fingerprint = form_.fingerprint();
  fingerprint_->setText(fingerprint ? QString::fromUtf8(kFingerprintPrefix) + qtext(*fingerprint)
                                    : QString());
  fingerprint_->setVisible(fingerprint.has_value());
  // No verdict, none shown: one of another address or certificate is gone with it.
  if (form_.lastCheck())
    result_->setText(qtext(form_.lastCheck()->message));
  else
    result_->clear();
  result_->setVisible(editable && !result_->text().isEmpty());
  signedIn_->setVisible(form_.signedIn());
}

}  // namespace kivo
