#include "settings/appearance_settings_pane.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>

#include "common/settings_form.h"
#include "editor/theme_catalog.h"
#include "environment/appearance_controller.h"
#include "settings/appearance_settings.h"
#include "settings/settings_model.h"
#include "settings/shell_palette_injector.h"

namespace kivo {

QImage themeSwatchImage(const Theme& theme, qreal scale) {
  QImage image(QSize(40, 16) * scale, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Drawn from the bottom up, as the swatch is specified.
  painter.translate(0, 16);
  painter.scale(1, -1);
  QPainterPath frame;
  frame.addRoundedRect(QRectF(0.5, 0.5, 33, 15), 4, 4);
  painter.fillPath(frame, qcolor(theme.shellColor(ShellToken::background)));
  painter.setPen(QPen(qcolor(theme.shellColor(ShellToken::separator)), 1));
  painter.drawPath(frame);
  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolor(theme.shellColor(ShellToken::text)));
  painter.drawEllipse(QRectF(7, 4.5, 7, 7));
  painter.setBrush(qcolor(theme.shellColor(ShellToken::accent)));
  painter.drawEllipse(QRectF(19, 4.5, 7, 7));
  return image;
}

namespace {

constexpr const char* kSegmentProperty = "kivoRadioSegment";

// A segment of the appearance control: drawn as a button, one of three choices, so it is
// told to assistive technologies as a radio button.
class RadioSegmentAccessible final : public QAccessibleWidget {
 public:
  explicit RadioSegmentAccessible(QPushButton* button)
      : QAccessibleWidget(button, QAccessible::RadioButton) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && button()->accessibleName().isEmpty()) return button()->text();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    s.checked = button()->isChecked();
    return s;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction() && button()->isEnabled()) button()->click();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPushButton* button() const { return static_cast<QPushButton*>(widget()); }
};

QAccessibleInterface* radioSegmentFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("QPushButton") && object != nullptr &&
      object->property(kSegmentProperty).toBool())
    return new RadioSegmentAccessible(static_cast<QPushButton*>(object));
  return nullptr;
}
void fillPicker(QComboBox* picker, ThemeAppearance appearance) {
  picker->setIconSize(QSize(40, 16));
  for (const Theme& theme : pickerThemes(appearance)) {
    picker->addItem(QIcon(QPixmap::fromImage(themeSwatchImage(theme, 2))),
                    QString::fromStdString(theme.name), QString::fromStdString(theme.id));
    picker->setItemData(picker->count() - 1, QString::fromStdString(theme.name),
                        Qt::AccessibleTextRole);
  }
}
}  // namespace

AppearanceSettingsPane::AppearanceSettingsPane(SettingsModel& settings,
                                               AppearanceController& appearance, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      appearance_(appearance),
      mode_(new QButtonGroup(this)),
      light_(new QComboBox),
      dark_(new QComboBox),
      contrastNote_(nullptr),
      lightSource_(nullptr),
      darkSource_(nullptr) {
  auto* layout = new QVBoxLayout(this);

  auto* modeSection = new SettingsSection("");
  // Before the segments exist, so that theirs is the element made.
  QAccessible::installFactory(radioSegmentFactory);
  auto* segments = new QWidget;
  segments->setAccessibleName("Appearance");
  auto* segmentsLayout = new QHBoxLayout(segments);
  segmentsLayout->setContentsMargins(0, 0, 0, 0);
  segmentsLayout->setSpacing(0);
  const std::pair<const char*, AppearanceMode> modes[] = {{"Match System", AppearanceMode::system},
                                                          {"Light", AppearanceMode::light},
                                                          {"Dark", AppearanceMode::dark}};
  for (const auto& [label, mode] : modes) {
    // Marked before its text is set, which already makes its accessible element.
    auto* button = new QPushButton;
    button->setProperty(kSegmentProperty, true);
    button->setText(label);
    button->setCheckable(true);
    mode_->addButton(button, static_cast<int>(mode));
    segmentsLayout->addWidget(button);
  }
  mode_->setExclusive(true);
  modeSection->rows()->addRow("Appearance", segments);
  contrastNote_ = modeSection->addFooter("");
  layout->addWidget(modeSection);
  // The segment turned on, however it was (an assistive technology toggles without a click);
  // refresh() sets it with the group's signals blocked.
  connect(mode_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (!on) return;
    settings_.binding(&Settings::Snapshot::appearanceMode, SettingKeys::appearanceMode)
        .set(static_cast<AppearanceMode>(id));
    refresh();
  });

  struct ThemeRow {
    const char* title;
    ThemeAppearance appearance;
    QComboBox* picker;
    QLabel** source;
    std::string Settings::Snapshot::*field;
    const SettingKey<std::string>* key;
  };
  const ThemeRow rows[] = {{"Light theme", ThemeAppearance::light, light_, &lightSource_,
                            &Settings::Snapshot::lightTheme, &SettingKeys::lightTheme},
                           {"Dark theme", ThemeAppearance::dark, dark_, &darkSource_,
                            &Settings::Snapshot::darkTheme, &SettingKeys::darkTheme}};
  for (const ThemeRow& row : rows) {
    auto* section = new SettingsSection("");
    fillPicker(row.picker, row.appearance);
    row.picker->setAccessibleName(row.title);
    section->rows()->addRow(row.title, row.picker);
    *row.source = section->addFooter("");
    layout->addWidget(section);
    connect(row.picker, &QComboBox::activated, this,
            [this, picker = row.picker, field = row.field, key = row.key](int index) {
              settings_.binding(field, *key).set(picker->itemData(index).toString().toStdString());
              refresh();
            });
  }
  layout->addStretch();

  settingsObservation_ = settings_.observe([this] { refresh(); });
  appearanceObservation_ = appearance_.observe([this] { refresh(); });
  refresh();
}

void AppearanceSettingsPane::refresh() {
  const Settings::Snapshot& snapshot = settings_.snapshot();
  const ResolvedAppearance& resolved = appearance_.resolved();
  {
    const QSignalBlocker blocker(mode_);
    mode_->button(static_cast<int>(snapshot.appearanceMode))->setChecked(true);
  }
  const ThemeAppearance shown = resolved.theme.appearance;
  const std::string& chosen =
      shown == ThemeAppearance::dark ? snapshot.darkTheme : snapshot.lightTheme;
  const auto substitute = contrastSubstitute(resolved.increaseContrast, resolved.theme.id, chosen);
  contrastNote_->setVisible(substitute.has_value());
  if (substitute)
    contrastNote_->setText(QString::fromStdString(kivo::contrastNote(shown, *substitute)));

  const std::pair<QComboBox*, QLabel*> pickers[] = {{light_, lightSource_}, {dark_, darkSource_}};
  for (const auto& [picker, source] : pickers) {
    const bool dark = picker == dark_;
    const std::string id = effectiveThemeID(dark ? snapshot.darkTheme : snapshot.lightTheme,
                                            dark ? ThemeAppearance::dark : ThemeAppearance::light);
    const QSignalBlocker blocker(picker);
    picker->setCurrentIndex(picker->findData(QString::fromStdString(id)));
    const auto theme = ThemeCatalog::theme(id);
    source->setVisible(theme.has_value());
    if (theme) source->setText(QString::fromStdString(themeSourceLine(*theme)));
  }
}

}  // namespace kivo
