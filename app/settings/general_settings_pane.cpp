#include "settings/general_settings_pane.h"

#include <QSignalBlocker>
#include <QVBoxLayout>

#include "common/settings_form.h"
#include "environment/app_environment.h"

namespace kivo {

GeneralSettingsPane::GeneralSettingsPane(SettingsModel& settings, AppEnvironment& environment,
                                         QWidget* parent)
    : QWidget(parent),
      model_(
          std::make_unique<GeneralSettings>(settings, environment.database(), environment.main())),
      templateMenu_(new QComboBox),
      tagPosition_(new QComboBox),
      sortField_(new QComboBox),
      order_(new QComboBox) {
  auto* layout = new QVBoxLayout(this);
  auto addToggles = [this](SettingsSection* section,
                           const std::vector<GeneralSettings::Toggle>& toggles) {
    for (const GeneralSettings::Toggle& toggle : toggles) {
      auto* box = new QCheckBox(qtext(toggle.label));
      section->rows()->addRow(box);
      toggles_.emplace_back(&toggle, box);
      connect(box, &QCheckBox::toggled, this, [this, &toggle](bool on) {
        model_->settings().binding(toggle.field, *toggle.key).set(on);
        refresh();
      });
    }
  };

  auto* editor = new SettingsSection("Editor");
  addToggles(editor, GeneralSettings::editorToggles());
  layout->addWidget(editor);

  auto* newNotes = new SettingsSection("New Notes");
  newNotes->rows()->addRow("Start new notes with", templateMenu_);
  newNotes->addFooter("Ctrl+N makes a note from this template. Tag a note #template to make one.");
  layout->addWidget(newNotes);
  connect(templateMenu_, &QComboBox::activated, this, [this](int index) {
    model_->chooseTemplate(templateMenu_->itemData(index).toString().toStdString());
    refresh();
  });

  auto* tags = new SettingsSection("Tags");
  tagPosition_->addItem("Top of Note", static_cast<int>(TagPosition::top));
  tagPosition_->addItem("Bottom of Note", static_cast<int>(TagPosition::bottom));
  tags->rows()->addRow("Add tags at", tagPosition_);
  addToggles(tags, GeneralSettings::tagToggles());
  layout->addWidget(tags);
  connect(tagPosition_, &QComboBox::activated, this, [this](int index) {
    model_->settings()
        .binding(&Settings::Snapshot::tagPosition, SettingKeys::tagPosition)
        .set(static_cast<TagPosition>(tagPosition_->itemData(index).toInt()));
    refresh();
  });

  auto* list = new SettingsSection("Note List");
  for (NoteSortField field : kAllNoteSortFields) {
    sortField_->addItem(qtext(sortFieldLabel(field)), qtext(rawValue(field)));
  }
  order_->addItem("", false);
  order_->addItem("", true);
  list->rows()->addRow("Sort by", sortField_);
  list->rows()->addRow("Order", order_);
  layout->addWidget(list);
  connect(sortField_, &QComboBox::activated, this, [this](int index) {
    if (auto field = noteSortFieldFromRaw(sortField_->itemData(index).toString().toStdString())) {
      model_->chooseSortField(*field);
    }
    refresh();
  });
  connect(order_, &QComboBox::activated, this, [this](int index) {
    model_->chooseAscending(order_->itemData(index).toBool());
    refresh();
  });
  layout->addStretch();

  settingsObservation_ = settings.observe([this] { refresh(); });
  templatesObservation_ = model_->observeTemplates([this] { refreshTemplates(); });
  refreshTemplates();
}

QCheckBox* GeneralSettingsPane::toggle(std::string_view label) const {
  for (const auto& [toggle, box] : toggles_) {
    if (toggle->label == label) return box;
  }
  return nullptr;
}

void GeneralSettingsPane::refreshTemplates() {
  {
    const QSignalBlocker blocker(templateMenu_);
    templateMenu_->clear();
    const auto options = model_->templateOptions();
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (i == 1) templateMenu_->insertSeparator(templateMenu_->count());
      templateMenu_->addItem(QString::fromStdString(options[i].label),
                             QString::fromStdString(options[i].value));
    }
  }
  refresh();
}

void GeneralSettingsPane::refresh() {
  const Settings::Snapshot& snapshot = model_->settings().snapshot();
  for (const auto& [toggle, box] : toggles_) {
    const QSignalBlocker blocker(box);
    box->setChecked(snapshot.*(toggle->field));
  }
  const QSignalBlocker templates(templateMenu_);
  templateMenu_->setCurrentIndex(
      templateMenu_->findData(QString::fromStdString(model_->shownTemplate())));
  const QSignalBlocker tags(tagPosition_);
  tagPosition_->setCurrentIndex(tagPosition_->findData(static_cast<int>(snapshot.tagPosition)));
  const NoteSortField field = sortField(snapshot.noteSort);
  const QSignalBlocker sortBlocker(sortField_);
  sortField_->setCurrentIndex(sortField_->findData(qtext(rawValue(field))));
  const QSignalBlocker orderBlocker(order_);
  const auto [descending, ascending] = orderLabels(field);
  order_->setItemText(0, qtext(descending));
  order_->setItemText(1, qtext(ascending));
  order_->setCurrentIndex(sortIsAscending(snapshot.noteSort) ? 1 : 0);
}

}  // namespace kivo
