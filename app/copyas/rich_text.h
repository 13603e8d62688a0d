#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kivo {

// Rendered note HTML to RTF, through pandoc in a child process that reads no file and no
// network. Stateless apart from the converter's settings; main thread.
struct RichText {
  class Failure : public Error {
   public:
    enum class Kind { notHTML, rtfFailed, converterMissing };
    explicit Failure(Kind kind);
    Kind kind() const noexcept { return kind_; }
    bool operator==(const Failure& other) const noexcept { return kind_ == other.kind_; }

   private:
    Kind kind_;
  };

  static constexpr std::string_view pageHead =
      "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>";
  static constexpr std::string_view pageTail = "</body></html>";

  // How the converter is started; tests lower the limit or name another program.
  struct Converter {
    QString program = QStringLiteral("pandoc");
    QStringList arguments = {QStringLiteral("--from=html"), QStringLiteral("--to=rtf"),
                             QStringLiteral("--standalone"), QStringLiteral("--sandbox")};
    std::chrono::milliseconds timeLimit = std::chrono::seconds(30);
  };
  static Converter& converter();
  // Whether the converter is installed: its program is found on the PATH, or is a program by its
  // path. Without it there is no rich text, and what offers some says so.
  static bool converterInstalled();
  // A "Rich Text" item of a menu while the converter is not installed; it is disabled.
  static constexpr const char* missingConverterTitle = "Rich Text (needs pandoc)";

  // The fragment inside the page, unchanged.
  static std::string page(std::string_view fragment);
  // The RTF of a fragment (several notes' fragments may be joined with "\n<hr>\n"); throws
  // Failure.
  static std::string rtf(const std::string& html);
};

}  // namespace kivo
