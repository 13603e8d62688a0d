#include "settings/typography_field.h"

#include <cmath>
#include <cstdio>

namespace kivo {

namespace {
struct FieldRow {
  TypographyField field;
  std::string_view title;
  TypographyRange range;
  double step;
  double TypographySettings::*keyPath;
};
constexpr FieldRow kFields[] = {
    {TypographyField::fontSize, "Font size", {10, 40}, 1, &TypographySettings::fontSize},
    {TypographyField::lineHeight, "Line height", {1, 2.5}, 0.1, &TypographySettings::lineHeight},
    {TypographyField::lineWidth, "Line width", {400, 1600}, 20, &TypographySettings::lineWidth},
    {TypographyField::paragraphSpacing,
     "Paragraph spacing",
     {0, 2},
     0.1,
     &TypographySettings::paragraphSpacing},
    {TypographyField::paragraphIndent,
     "Paragraph indentation",
     {0, 4},
     0.5,
     &TypographySettings::paragraphIndent},
};
const FieldRow& row(TypographyField field) noexcept {
  for (const FieldRow& r : kFields) {
    if (r.field == field) return r;
  }
  return kFields[0];
}

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}
}  // namespace

std::string_view title(TypographyField field) noexcept { return row(field).title; }
TypographyRange range(TypographyField field) noexcept { return row(field).range; }
double step(TypographyField field) noexcept { return row(field).step; }
double TypographySettings::*keyPath(TypographyField field) noexcept { return row(field).keyPath; }

double snapped(TypographyField field, double value) noexcept {
  const FieldRow& r = row(field);
  const double lower = r.range.lowerBound;
  if (std::isnan(value)) return lower;
  double g = lower + std::round((value - lower) / r.step) * r.step;
  // Six decimals drop the binary noise of the step (1.6000000000000001).
  g = std::round(g * 1'000'000) / 1'000'000;
  if (g <= lower) g = lower;
  return std::min(g, r.range.upperBound);
}

std::string displayText(TypographyField field, double value) {
  switch (field) {
    case TypographyField::fontSize:
    case TypographyField::lineWidth:
      return format("%.0f", std::round(value)) + " pt";
    case TypographyField::lineHeight:
      return format("%.1f", value);
    case TypographyField::paragraphSpacing:
    case TypographyField::paragraphIndent:
      return format("%g", std::round(value * 10) / 10) + " em";
  }
  return {};
}

void WriteCoalescer::submit(double value, Write write) {
  const Clock::Duration now = clock_.continuousNow();
  if (lastWrite_ && now - *lastWrite_ < interval) {
    pending_.emplace(value, std::move(write));
    if (trailing_.isActive()) return;
    trailing_ = clock_.schedule(interval - (now - *lastWrite_), main_, [this] { trailingWrite(); });
    return;
  }
  cancel();
  lastWrite_ = now;
  write(value);
}

void WriteCoalescer::trailingWrite() {
  trailing_.detach();
  if (!pending_) return;
  auto [value, write] = std::move(*pending_);
  pending_.reset();
  lastWrite_ = clock_.continuousNow();
  write(value);
}

void WriteCoalescer::cancel() {
  trailing_.cancel();
  pending_.reset();
}

void TypographySliderRow::change(double value, double stored) {
  const double s = snapped(field_, value);
  if (s == shown(stored)) return;
  dragged_ = s;
  coalescer_.submit(s, [this](double v) {
    write_(v);
    if (!isEditing_) dragged_.reset();
  });
}

void TypographySliderRow::setEditing(bool editing) {
  isEditing_ = editing;
  if (editing || !dragged_) return;
  coalescer_.cancel();
  coalescer_.forgetLastWrite();
  const double value = *dragged_;
  dragged_.reset();
  write_(value);
}

}  // namespace kivo
