#pragma once

#include <filesystem>
#include <optional>

class QMimeType;

namespace kivo {

// What may happen to an attachment file the user asks to open. Attachments come from anywhere:
// opening one must never launch a program, run a script or render active web content.
enum class OpeningVerdict {
  inApp,        // open it in its application
  inQuickLook,  // show it in the preview instead
  inFinder,     // select it in the file manager and tell the user why
};

// A pure function of the file on disk: its attributes, its types by name and by content, and at
// most its first 1,024 bytes.
OpeningVerdict openingVerdict(const std::filesystem::path& file);

// Whether the type is an ordinary document type that none of the refused types covers.
bool isOpenableType(const std::optional<QMimeType>& type);

// Whether the first KiB of the file holds markup, binary or UTF-16 text; unreadable counts too.
bool looksLikeMarkup(const std::filesystem::path& file);

}  // namespace kivo
