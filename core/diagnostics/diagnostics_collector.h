#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics_source.h"
#include "diagnostics/diagnostics_store.h"

namespace kivo {

// Writes every record the source delivers, one at a time, until its stream ends.
class DiagnosticsCollector {
 public:
  using FailureHandler = std::function<void(const std::exception&)>;

  DiagnosticsCollector(DiagnosticsStore store, std::shared_ptr<DiagnosticsSource> source,
                       FailureHandler onFailure)
      : store_(std::move(store)), source_(std::move(source)), onFailure_(std::move(onFailure)) {}

  // Blocks the calling (background) thread until the stream ends; never throws.
  void run() noexcept;

 private:
  DiagnosticsStore store_;
  std::shared_ptr<DiagnosticsSource> source_;
  FailureHandler onFailure_;
};

// The plain text the user may copy and share.
struct DiagnosticsSummary {
  static std::string text(std::string_view appName, std::string_view appVersion,
                          std::string_view osVersion,
                          const std::vector<DiagnosticsStore::Entry>& entries);
  // The chosen stack's last six frames, innermost first: "name+offset < ...".
  static std::string innermostFrames(const DiagnosticsRecord& record);
};

}  // namespace kivo
