#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "editor/editor_settings.h"
#include "editor/render_request.h"
#include "environment/appearance_controller.h"
#include "foundation/error.h"

namespace kivo {

// Why the off-screen page could not turn a note into HTML, a PDF or a printout.
class RenderError : public Error {
 public:
  enum class Kind { printFailed, pageUnavailable, pageCrashed, invalidResult, timedOut, cancelled };

  static RenderError printFailed(std::string message);
  static RenderError pageUnavailable();
  static RenderError pageCrashed();
  static RenderError invalidResult();
  static RenderError timedOut();
  static RenderError cancelled();

  Kind kind() const noexcept { return kind_; }
  // The print system's own message; empty for the other kinds.
  const std::string& detail() const noexcept { return detail_; }

 private:
  RenderError(Kind kind, std::string detail, std::string message);
  Kind kind_;
  std::string detail_;
};

// The part of the shared off-screen renderer an export uses. Calls block the caller until the
// page answers; the live renderer keeps the event loop turning meanwhile.
class ExportRenderer {
 public:
  virtual ~ExportRenderer() = default;
  virtual RenderResult render(const RenderRequest& request) = 0;
  // `proceed` is asked once, after the PDF is made and just before it is written; on false the
  // call throws RenderError cancelled and writes nothing.
  virtual void writePDF(const RenderRequest& request, const std::filesystem::path& file,
                        const std::function<bool()>& proceed) = 0;
};

}  // namespace kivo
