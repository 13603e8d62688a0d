#pragma once

#include <QWidget>
#include <functional>
#include <string_view>

#include "updates/about_info.h"

namespace kivo {

// The About window's content: icon, name, version line, copyright, the sentence about
// open-source parts and the button that opens the acknowledgements.
class AboutView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int fixedWidth = 340;
  static constexpr int iconSide = 96;
  static constexpr const char* sentence =
      "Kivo Notes is built with open-source software. Each part keeps its own licence.";
  static constexpr const char* acknowledgementsTitle = "Acknowledgements…";

  AboutView(AboutInfo info, std::function<void(std::string_view windowId)> openWindow,
            QWidget* parent = nullptr);
  const AboutInfo& info() const noexcept { return info_; }

 private:
  AboutInfo info_;
  std::function<void(std::string_view)> openWindow_;
};

}  // namespace kivo
