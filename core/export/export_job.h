#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/note.h"
#include "editor/render_request.h"
#include "export/export_plan.h"

namespace kivo {

struct AttachmentStore;

enum class ExportFormat { markdown, textBundle, plainText, html, pdf, rtf };

inline constexpr ExportFormat allExportFormats[] = {
    ExportFormat::markdown, ExportFormat::textBundle, ExportFormat::plainText,
    ExportFormat::html,     ExportFormat::pdf,        ExportFormat::rtf};
std::string_view rawValue(ExportFormat format) noexcept;
// The case whose raw value is exactly `raw` ("textBundle", never "textbundle").
std::optional<ExportFormat> exportFormatFromRawValue(std::string_view raw) noexcept;
// The extension of the written file or folder, without the dot.
std::string_view fileExtension(ExportFormat format) noexcept;

struct ExportSettings {
  ExportFormat format = ExportFormat::markdown;
  bool keepTags = false;
  bool htmlLinksBetweenNotes = false;
  bool htmlEmbedImages = false;
  std::optional<std::string> pdfThemeId;

  bool operator==(const ExportSettings&) const = default;
};

struct ExportJobReport {
  int exported = 0;
  int skippedLocked = 0;
  std::vector<std::string> missingAttachments;
  std::vector<std::string> errors;
  std::filesystem::path destination;

  bool operator==(const ExportJobReport&) const = default;
};

// The pieces of an HTML export that make pages usable outside the application: links between
// the pages of one export, and the linked files copied beside each page.
struct ExportJob {
  ExportJob() = delete;

  using LinkGroups = std::map<std::string, std::vector<ExportItem>>;

  // Each note's items, in plan order.
  static LinkGroups linkGroups(const std::vector<ExportItem>& items);
  // Note id to the relative link, from a page in `folder`, to the note's nearest page.
  static std::map<std::string, std::string> htmlLinkTargets(const std::vector<std::string>& folder,
                                                            const LinkGroups& groups);
  // Copies the files the page links to (not data URIs) into `attachmentsFolder`, once per folded
  // name; missing ones are appended to `missing`. Cancelled when `mayProceed` answers false
  // before a copy; `beforeStageWrite` runs before each copy. True when anything was copied.
  static bool copyLinkedAttachments(
      const Note& note, const RenderRequest& request,
      const std::filesystem::path& attachmentsFolder, std::vector<std::string>& missing,
      const AttachmentStore& attachments, const std::function<bool()>& mayProceed,
      const std::function<void(const std::filesystem::path&)>& beforeStageWrite);
};

}  // namespace kivo
