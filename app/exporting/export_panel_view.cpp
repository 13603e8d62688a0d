#include "exporting/export_panel_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "common/modal_open.h"
#include "common/panel_directory.h"
#include "common/window_placement.h"
#include "editor/theme_catalog.h"

namespace kivo {

namespace {

constexpr const char* exportPanelName = "export";

const char* formatTitle(ExportFormat format) {
  switch (format) {
    case ExportFormat::markdown:
      return "Markdown";
    case ExportFormat::textBundle:
      return "TextBundle";
    case ExportFormat::plainText:
      return "Plain Text";
    case ExportFormat::html:
      return "HTML";
    case ExportFormat::pdf:
      return "PDF";
    case ExportFormat::rtf:
      return "Rich Text (RTF)";
  }
  return "";
}

}  // namespace

std::vector<ExportPanelAccessory::ThemeChoice> ExportPanelAccessory::catalogueChoices() {
  std::vector<ThemeChoice> choices;
  try {
    for (const auto appearance : {ThemeAppearance::light, ThemeAppearance::dark})
      for (const Theme& theme : ThemeCatalog::themes(appearance))
        choices.push_back({theme.id, theme.name});
  } catch (...) {
    // Without a readable catalogue the light theme in effect is still offered.
  }
  return choices;
}

ExportPanelAccessory::ExportPanelAccessory(const ExportSettings& settings,
                                           const std::string& lightThemeName,
                                           const std::vector<ThemeChoice>& themes, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      formatPopup_(new QComboBox(this)),
      linksCheckbox_(new QCheckBox(QStringLiteral("Convert note links to HTML links"), this)),
      embedCheckbox_(new QCheckBox(QStringLiteral("Embed images"), this)),
      themePopup_(new QComboBox(this)),
      themeRow_(new QWidget(this)) {
  setObjectName(QStringLiteral("exportAccessory"));
  for (const ExportFormat format : allExportFormats)
    formatPopup_->addItem(QString::fromUtf8(formatTitle(format)),
                          QString::fromUtf8(rawValue(format).data(), rawValue(format).size()));
  formatPopup_->setCurrentIndex(static_cast<int>(settings.format));
  formatPopup_->setAccessibleName(QStringLiteral("Format"));

  themePopup_->addItem(QString::fromStdString("Light theme (" + lightThemeName + ")"));
  themePopup_->insertSeparator(1);
  for (const auto& theme : themes)
    themePopup_->addItem(QString::fromStdString(theme.name), QString::fromStdString(theme.id));
  if (settings.pdfThemeId) {
    const int index = themePopup_->findData(QString::fromStdString(*settings.pdfThemeId));
    if (index >= 0) themePopup_->setCurrentIndex(index);
  }
  themePopup_->setAccessibleName(QStringLiteral("Theme"));
  linksCheckbox_->setChecked(settings.htmlLinksBetweenNotes);
  embedCheckbox_->setChecked(settings.htmlEmbedImages);

  auto* formatRow = new QWidget(this);
  auto* formatLayout = new QHBoxLayout(formatRow);
  formatLayout->setContentsMargins(0, 0, 0, 0);
  formatLayout->setSpacing(8);
  auto* formatLabel = new QLabel(QStringLiteral("Format:"), formatRow);
  formatLabel->setBuddy(formatPopup_);  // names the popup for screen readers
  formatLayout->addWidget(formatLabel);
  formatLayout->addWidget(formatPopup_);
  formatLayout->addStretch();
  themeRow_->setObjectName(QStringLiteral("themeRow"));
  auto* themeLayout = new QHBoxLayout(themeRow_);
  themeLayout->setContentsMargins(0, 0, 0, 0);
  themeLayout->setSpacing(8);
  auto* themeLabel = new QLabel(QStringLiteral("Theme:"), themeRow_);
  themeLabel->setBuddy(themePopup_);  // names the popup for screen readers
  themeLayout->addWidget(themeLabel);
  themeLayout->addWidget(themePopup_);
  themeLayout->addStretch();

  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(6);
  stack->setContentsMargins(20, 10, 20, 10);
  stack->addWidget(formatRow);
  stack->addWidget(linksCheckbox_);
  stack->addWidget(embedCheckbox_);
  stack->addWidget(themeRow_);
  stack->addStretch();
  // Measured with every row present, so showing and hiding rows never resizes the panel.
  setFixedSize(sizeHint());
  updateVisibility();

  connect(formatPopup_, &QComboBox::activated, this, [this] { changed(); });
  connect(themePopup_, &QComboBox::activated, this, [this] { changed(); });
  // Set before these connections: only the person's changes, however made, reach the settings.
  connect(linksCheckbox_, &QCheckBox::toggled, this, [this] { changed(); });
  connect(embedCheckbox_, &QCheckBox::toggled, this, [this] { changed(); });
}

ExportFormat ExportPanelAccessory::selectedFormat() const {
  const QVariant data = formatPopup_->currentData();
  if (data.typeId() == QMetaType::QString)
    if (auto format = exportFormatFromRawValue(data.toString().toStdString())) return *format;
  return settings_.format;
}

void ExportPanelAccessory::updateVisibility() {
  const ExportFormat format = selectedFormat();
  linksCheckbox_->setVisible(format == ExportFormat::html);
  embedCheckbox_->setVisible(format == ExportFormat::html);
  themeRow_->setVisible(format == ExportFormat::pdf);
}

void ExportPanelAccessory::changed() {
  settings_.format = selectedFormat();
  settings_.htmlLinksBetweenNotes = linksCheckbox_->isChecked();
  settings_.htmlEmbedImages = embedCheckbox_->isChecked();
  const QVariant theme = themePopup_->currentData();
  settings_.pdfThemeId = theme.typeId() == QMetaType::QString
                             ? std::optional<std::string>(theme.toString().toStdString())
                             : std::nullopt;
  updateVisibility();
}

void ExportPanelAccessory::panelDidEnd(bool accepted,
                                       const std::optional<std::filesystem::path>& folder,
                                       const ExportModel::Choose& choose,
                                       const std::function<void()>& cancel) const {
  const ExportSettings settings = settings_;
  if (accepted && folder && !folder->empty()) {
    if (choose) choose(*folder, settings);
  } else if (cancel) {
    cancel();
  }
}

QFileDialog* showExportPanel(QWidget* parent, const std::string& title,
                             const ExportSettings& settings, const std::string& lightThemeName,
                             ExportModel::Choose choose, std::function<void()> cancel) {
  auto* dialog = new QFileDialog(parent);
  dialog->setObjectName(QStringLiteral("exportPanel"));
  dialog->setDirectory(panelDirectory(exportPanelName));
  // Qt's own dialog: the desktop's choosers take no options of ours below their list.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setWindowTitle(QString::fromStdString(title));
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Export"));
  dialog->setLabelText(QFileDialog::LookIn, QStringLiteral("Choose the folder to export into."));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* accessory = new ExportPanelAccessory(settings, lightThemeName,
                                             ExportPanelAccessory::catalogueChoices(), dialog);
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()))
    grid->addWidget(accessory, grid->rowCount(), 0, 1, grid->columnCount());
  // One answer per panel, whichever way it closes.
  auto answered = std::make_shared<bool>(false);
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [dialog, accessory, answered, choose, cancel](int result) {
                     if (*answered) return;
                     *answered = true;
                     if (result == QDialog::Accepted)
                       rememberPanelDirectory(exportPanelName, *dialog);
                     const QStringList files = dialog->selectedFiles();
                     std::optional<std::filesystem::path> folder;
                     if (!files.isEmpty()) folder = files.front().toStdString();
                     accessory->panelDidEnd(result == QDialog::Accepted, folder, choose, cancel);
                   });
  if (parent) dialog->setWindowModality(Qt::WindowModal);
  // With the options below its list it is taller than a small screen at a large scale.
  placeOnScreen(*dialog);
  openModal(*dialog);
  return dialog;
}

}  // namespace kivo
