#include "diagnosticsui/diagnostics_controller.h"

#include "foundation/log.h"

namespace kivo {
namespace {

// Hands the collector the one stream it is given, so the controller can end it at quit.
class SharedStreamSource : public DiagnosticsSource {
 public:
  explicit SharedStreamSource(std::shared_ptr<DiagnosticsBatches> stream)
      : stream_(std::move(stream)) {}
  std::shared_ptr<DiagnosticsBatches> batches() override { return stream_; }

 private:
  std::shared_ptr<DiagnosticsBatches> stream_;
};

std::optional<std::string> textKey(const std::optional<nlohmann::json>& information,
                                   const char* key) {
  if (!information || !information->is_object()) return std::nullopt;
  auto it = information->find(key);
  if (it == information->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

DiagnosticsController::DiagnosticsController(Parts parts) : parts_(std::move(parts)) {}

DiagnosticsController::~DiagnosticsController() {
  watchdog_.reset();
  if (stream_) stream_->cancel();
  if (collector_.joinable()) collector_.join();
  if (current() == this) current() = nullptr;
}

DiagnosticsController*& DiagnosticsController::current() {
  static DiagnosticsController* controller = nullptr;
  return controller;
}

std::string DiagnosticsController::versionText(const std::optional<nlohmann::json>& information) {
  std::string text = textKey(information, "KIVONOTES_Version").value_or("unknown");
  if (auto build = textKey(information, "KIVONOTES_Build")) text += " (" + *build + ")";
  return text;
}

DiagnosticsVersions DiagnosticsController::versions(
    const std::optional<nlohmann::json>& information) {
  return DiagnosticsVersions{textKey(information, "KIVONOTES_Version").value_or("unknown"),
                             textKey(information, "KIVONOTES_Build"), linuxOSVersion()};
}

void DiagnosticsController::start() {
  if (started_) return;
  started_ = true;
  if (!parts_.source) return;
  // The source is asked here, on the collector's thread, so reading the journal and the
  // pending file never holds up the interface.
  auto source = parts_.source;
  auto store = parts_.store;
  stream_ = std::make_shared<DiagnosticsBatches>();
  auto relay = stream_;
  collector_ = std::thread([source, store, relay] {
    auto upstream = source->batches();
    relay->onTermination([upstream] { upstream->cancel(); });
    std::thread forward([upstream, relay] {
      while (auto batch = upstream->next()) relay->yield(std::move(*batch));
      relay->finish();
    });
    DiagnosticsCollector collector(
        store, std::make_shared<SharedStreamSource>(relay), [](const std::exception& error) {
          Log::of("app").error(std::string("could not store a diagnostic report: ") + error.what());
        });
    collector.run();
    upstream->cancel();
    forward.join();
  });
  if (parts_.makeWatchdog) {
    auto system = std::dynamic_pointer_cast<SystemDiagnosticsSource>(parts_.source);
    watchdog_ = parts_.makeWatchdog([system](DiagnosticsRecord record) {
      if (system) system->deliver(std::move(record));
    });
  }
}

void DiagnosticsController::showReportsInFiles() {
  try {
    DiagnosticsStore::createPrivateFolder(parts_.store.folder());
  } catch (const std::exception&) {
    // The file manager is asked all the same; it may be unable to show the folder.
  }
  if (parts_.openFolder) parts_.openFolder(parts_.store.folder());
}

std::string DiagnosticsController::summaryText() const {
  return DiagnosticsSummary::text(parts_.appName, parts_.appVersion, parts_.osVersion,
                                  parts_.store.entries());
}

void DiagnosticsController::copySummary() {
  if (parts_.copyText) parts_.copyText(summaryText());
}

}  // namespace kivo
