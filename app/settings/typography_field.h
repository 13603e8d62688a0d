#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "editor/typography_settings.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"

namespace kivo {

// The five numbers of the typography with their slider's range, step and value text.
enum class TypographyField { fontSize, lineHeight, lineWidth, paragraphSpacing, paragraphIndent };

inline constexpr std::array<TypographyField, 5> kAllTypographyFields{
    TypographyField::fontSize, TypographyField::lineHeight, TypographyField::lineWidth,
    TypographyField::paragraphSpacing, TypographyField::paragraphIndent};

std::string_view title(TypographyField field) noexcept;
TypographyRange range(TypographyField field) noexcept;
double step(TypographyField field) noexcept;
double TypographySettings::*keyPath(TypographyField field) noexcept;
// The value on the field's grid and inside its range; not a number gives the lower bound.
double snapped(TypographyField field, double value) noexcept;
std::string displayText(TypographyField field, double value);

// Keeps a drag from writing on every movement: the first value at once, then at most one write
// per interval, the newest value held meanwhile. Main thread only.
class WriteCoalescer {
 public:
  using Write = std::function<void(double)>;
  static constexpr Clock::Duration interval = std::chrono::milliseconds(100);

  WriteCoalescer(Clock& clock, MainExecutor& main) : clock_(clock), main_(main) {}
  WriteCoalescer(const WriteCoalescer&) = delete;
  WriteCoalescer& operator=(const WriteCoalescer&) = delete;

  void submit(double value, Write write);
  void cancel();
  // Forgotten when a drag ends, so the next change is written at once.
  void forgetLastWrite() { lastWrite_.reset(); }

 private:
  void trailingWrite();

  Clock& clock_;
  MainExecutor& main_;
  std::optional<Clock::Duration> lastWrite_;
  std::optional<std::pair<double, Write>> pending_;
  Timer trailing_;
};

// The state of one slider row: the value shown while a change is not yet confirmed by the store.
class TypographySliderRow {
 public:
  TypographySliderRow(TypographyField field, Clock& clock, MainExecutor& main,
                      std::function<void(double)> write)
      : field_(field), write_(std::move(write)), coalescer_(clock, main) {}

  TypographyField field() const noexcept { return field_; }
  double shown(double stored) const noexcept { return dragged_.value_or(stored); }
  // The slider moved to `value`.
  void change(double value, double stored);
  // The user grabbed (true) or released (false) the slider.
  void setEditing(bool editing);

 private:
  TypographyField field_;
  std::function<void(double)> write_;
  WriteCoalescer coalescer_;
  std::optional<double> dragged_;
  bool isEditing_ = false;
};

}  // namespace kivo
