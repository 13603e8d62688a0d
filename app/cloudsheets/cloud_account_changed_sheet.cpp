#include "cloudsheets/cloud_account_changed_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "cloudsheets/cloud_sheet_parts.h"

namespace kivo {

namespace parts = cloud_sheet_parts;
using Property = CloudSyncController::Property;

namespace {

constexpr const char* situationText =
    "This computer is now signed in to a different shared folder than the one these notes sync "
    "with. Sync is paused so that your notes do not end up in the wrong account.";
constexpr const char* keepOfflineText =
    "Your notes stay on this computer and nothing is sent to the new account. You can turn sync "
    "on again whenever you like.";
constexpr const char* syncNewText =
    "Saves a backup, then starts a fresh sync with the new account. The old account\u2019s copy "
    "is not touched.";

// A choice: its button with the sentence that explains it underneath.
QWidget* choice(QPushButton* button, const char* explanation, QWidget* parent) {
  auto* group = new QWidget(parent);
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  button->setParent(group);
  layout->addWidget(button, 0, Qt::AlignLeft);
  layout->addWidget(parts::footnote(QString::fromUtf8(explanation), group));
  return group;
}

}  // namespace

CloudAccountChangedSheet::CloudAccountChangedSheet(CloudSyncController& controller,
                                                   QWidget* parent)
    : QDialog(parent), controller_(controller), alive_(controller.lifetime()) {
  setObjectName(QStringLiteral("cloud-account-sheet"));
  setWindowTitle(QString::fromUtf8(title));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(440);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(14);
  layout->setContentsMargins(20, 20, 20, 20);

  layout->addWidget(parts::heading(QStringLiteral("avatar-default"), QStyle::SP_MessageBoxWarning,
                                   QString::fromUtf8(title), this));
  layout->addWidget(parts::body(QString::fromUtf8(situationText), this));

  keepOffline_ = new QPushButton(QString::fromUtf8(keepOfflineTitle));
  keepOffline_->setObjectName(QStringLiteral("cloud-account-keep-offline"));
  keepOffline_->setDefault(true);
  layout->addWidget(choice(keepOffline_, keepOfflineText, this));
  syncNew_ = new QPushButton(QString::fromUtf8(syncNewTitle));
  syncNew_->setObjectName(QStringLiteral("cloud-account-sync-new"));
  syncNew_->setAutoDefault(false);
  layout->addWidget(choice(syncNew_, syncNewText, this));

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  decideLater_ = new QPushButton(QString::fromUtf8(decideLaterTitle), this);
  decideLater_->setObjectName(QStringLiteral("cloud-account-decide-later"));
  decideLater_->setAutoDefault(false);
  row->addWidget(decideLater_);
  layout->addLayout(row);

  connect(keepOffline_, &QPushButton::clicked, this, [this] { keepOffline(); });
  connect(syncNew_, &QPushButton::clicked, this, [this] { syncWithNewAccount(); });
  connect(decideLater_, &QPushButton::clicked, this, [this] { reject(); });
  observation_ = controller_.observe([this](Property property) {
    if (property == Property::isWorking) refresh();
  });
  refresh();
  parts::fitHeight(*this);
}

CloudAccountChangedSheet::~CloudAccountChangedSheet() { observation_.cancel(); }

void CloudAccountChangedSheet::refresh() {
  setEnabled(!controllerGone() && !controller_.isWorking());
}

void CloudAccountChangedSheet::keepOffline() {
  if (controllerGone()) return QDialog::reject();
  // The sheet goes at once; switching off follows.
  controller_.dismissAccountChangedSheet();
  controller_.turnOff();
}

void CloudAccountChangedSheet::syncWithNewAccount() {
  if (controllerGone()) return QDialog::reject();
  // The controller hides the sheet when it takes the request up.
  controller_.syncWithNewAccount();
}

void CloudAccountChangedSheet::reject() {
  if (controllerGone()) return QDialog::reject();
  controller_.dismissAccountChangedSheet();
}

}  // namespace kivo
