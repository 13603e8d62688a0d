#include "settings/typography_settings_pane.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QStyle>
#include <cmath>

#include "common/settings_form.h"

namespace kivo {

InstalledFonts installedFonts() {
  InstalledFonts fonts;
  for (const QString& family : QFontDatabase::families()) {
    fonts.families.push_back(family.toStdString());
    if (QFontDatabase::isFixedPitch(family)) fonts.fixedPitch.insert(family.toStdString());
  }
  return fonts;
}

namespace {
int sliderPosition(TypographyField field, double value) {
  return static_cast<int>(std::lround((value - range(field).lowerBound) / step(field)));
}
double sliderValue(TypographyField field, int position) {
  return range(field).lowerBound + position * step(field);
}
}  // namespace

TypographySettingsPane::TypographySettingsPane(
    SettingsModel& settings, Clock& clock, MainExecutor& main,
    std::function<InstalledFonts()> readFonts,
    std::function<ObservationToken(std::function<void()>)> observeFonts, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      readFonts_(std::move(readFonts)),
      restore_(new QPushButton("Restore Defaults")) {
  auto* layout = new QVBoxLayout(this);

  auto* fontsSection = new SettingsSection("Fonts");
  const std::pair<std::string_view, TypographyPaneModel::FontField> fontFields[] = {
      {"Text font", &TypographySettings::fontText},
      {"Heading font", &TypographySettings::fontHeading},
      {"Code font", &TypographySettings::fontCode}};
  for (const auto& [title, field] : fontFields) {
    auto* menu = new QComboBox;
    menu->setAccessibleName(qtext(title));
    auto* notice = new QLabel;
    notice->setWordWrap(true);
    notice->setForegroundRole(QPalette::PlaceholderText);
    // On Linux a combo box is named by the label whose buddy it is, which must be its sibling;
    // otherwise it reads as its current item.
    fontsSection->rows()->addRow(qtext(title), menu);
    fontsSection->rows()->addRow(static_cast<QWidget*>(nullptr), notice);
    fonts_.push_back({title, field, menu, notice});
    connect(menu, &QComboBox::activated, this, [this, field = field, menu](int index) {
      TypographyPaneModel::setFont(settings_, field,
                                   menu->itemData(index).toString().toStdString());
      refresh();
    });
  }
  fontsSection->addFooter("Heading font: Default follows the text font.");
  layout->addWidget(fontsSection);

  auto* layoutSection = new SettingsSection("Layout");
  for (TypographyField field : kAllTypographyFields) {
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, sliderPosition(field, range(field).upperBound));
    slider->setAccessibleName(qtext(title(field)));
    auto* value = new QLabel;
    value->setFixedWidth(64);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setForegroundRole(QPalette::PlaceholderText);
    value->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* cell = new QWidget;
    auto* cellLayout = new QHBoxLayout(cell);
    cellLayout->setContentsMargins(0, 0, 0, 0);
    cellLayout->addWidget(slider);
    cellLayout->addWidget(value);
    layoutSection->rows()->addRow(qtext(title(field)), cell);
    auto state = std::make_unique<TypographySliderRow>(field, clock, main, [this, field](double v) {
      TypographyPaneModel::setNumber(settings_, field, v);
    });
    TypographySliderRow* row = state.get();
    sliders_.push_back({std::move(state), slider, value});
    connect(slider, &QSlider::valueChanged, this, [this, field, row](int position) {
      row->change(sliderValue(field, position), settings_.snapshot().typography.*keyPath(field));
      refresh();
    });
    connect(slider, &QSlider::sliderPressed, this, [row] { row->setEditing(true); });
    connect(slider, &QSlider::sliderReleased, this, [this, row] {
      row->setEditing(false);
      refresh();
    });
  }
  layout->addWidget(layoutSection);

  auto* restoreRow = new QHBoxLayout;
  restoreRow->addStretch();
  restore_->setToolTip("Resets the fonts, size, spacing and width");
  restore_->setAccessibleDescription("Resets the fonts, size, spacing and width");
  restoreRow->addWidget(restore_);
  layout->addLayout(restoreRow);
  layout->addStretch();
  connect(restore_, &QPushButton::clicked, this, [this] {
    TypographyPaneModel::restoreDefaults(settings_);
    refresh();
  });

  settingsObservation_ = settings_.observe([this] { refresh(); });
  if (observeFonts) fontsObservation_ = observeFonts([this] { fontsChanged(); });
  fillMenus();
}

const TypographySettingsPane::FontRow& TypographySettingsPane::fontRow(
    TypographyPaneModel::FontField field) const {
  for (const FontRow& row : fonts_) {
    if (row.field == field) return row;
  }
  return fonts_.front();
}

const TypographySettingsPane::SliderRow& TypographySettingsPane::sliderRow(
    TypographyField field) const {
  return sliders_[static_cast<std::size_t>(field)];
}

void TypographySettingsPane::fontsChanged() {
  TypographyPaneModel::emptyFontListsCache();
  fillMenus();
}

void TypographySettingsPane::fillMenus() {
  const FontLists& lists = TypographyPaneModel::fontLists(readFonts_);
  const TypographySettings& t = settings_.snapshot().typography;
  for (const FontRow& row : fonts_) {
    const auto& families =
        row.field == &TypographySettings::fontCode ? lists.codeFamilies : lists.allFamilies;
    const QSignalBlocker blocker(row.menu);
    row.menu->clear();
    const auto options = TypographyPaneModel::fontOptions(families, t.*row.field);
    for (std::size_t i = 0; i < options.size(); ++i) {
      row.menu->addItem(QString::fromStdString(options[i].label),
                        QString::fromStdString(options[i].id));
      if (i == 0) row.menu->insertSeparator(1);
    }
  }
  refresh();
}

void TypographySettingsPane::refresh() {
  const TypographySettings& t = settings_.snapshot().typography;
  for (const FontRow& row : fonts_) {
    const std::string& stored = t.*row.field;
    int index = row.menu->findData(QString::fromStdString(stored));
    if (index < 0) {
      // A family stored elsewhere since the menu was filled.
      fillMenus();
      return;
    }
    const QSignalBlocker blocker(row.menu);
    row.menu->setCurrentIndex(index);
    const bool missing =
        !stored.empty() && row.menu->itemText(index) != QString::fromStdString(stored);
    row.notice->setVisible(missing);
    if (missing) {
      row.notice->setText(QString::fromStdString(TypographyPaneModel::missingNotice(stored)));
      row.notice->setAccessibleName(QString::fromStdString(
          TypographyPaneModel::missingAccessibilityLabel(row.title, stored)));
    }
  }
  for (const SliderRow& row : sliders_) {
    const TypographyField field = row.state->field();
    const double shown = row.state->shown(t.*keyPath(field));
    const QSignalBlocker blocker(row.slider);
    if (!row.slider->isSliderDown()) row.slider->setValue(sliderPosition(field, shown));
    const QString text = QString::fromStdString(displayText(field, shown));
    row.value->setText(text);
    row.slider->setAccessibleDescription(text);
  }
  restore_->setEnabled(!(t == TypographySettings::defaultValue()));
}

}  // namespace kivo
