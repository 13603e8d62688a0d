#include "environment/link_updater.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "environment/app_environment.h"
#include "foundation/log.h"
#include "store/link_rewrite.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

}  // namespace

// The environment owns the updater and the updater its monitor, so the closures below cannot
// outlive what they reach.
LinkUpdater::LinkUpdater(AppEnvironment& environment, std::shared_ptr<DebounceScheduler> scheduler)
    : environment_(environment) {
  monitor = std::make_unique<TitleChangeMonitor>(
      std::move(scheduler), [this](const std::string& id) { return readLinkTarget(id); },
      [this] { flushSessions(); },
      [this](const std::string& id, const LinkTargetState& previous,
             const std::set<std::string>& busy) { return rewriteLinks(id, previous, busy); });
}

std::optional<LinkTargetState> LinkUpdater::readLinkTarget(const std::string& noteId) const {
  try {
    return environment_.store().linkTargetState(noteId);
  } catch (const std::exception& error) {
    appLog().error("reading the title of note " + noteId + " failed: " + error.what());
    return std::nullopt;
  }
}

void LinkUpdater::flushSessions() { environment_.flushAllSessions(); }

bool LinkUpdater::rewriteLinks(const std::string& noteId, const LinkTargetState& previous,
                               const std::set<std::string>& busy) {
  LinkRewriteResult result;
  try {
    result = LinkRewrites::rewriteWikiLinks(environment_.store(), noteId, previous,
                                            environment_.noteIdsWithUnsavedText(), busy,
                                            environment_.now());
  } catch (const std::exception& error) {
    appLog().error("updating links to note " + noteId + " failed: " + error.what());
    return true;
  }
  if (result.deferred) return false;
  // Open sessions take the rewritten texts before anyone is shown the result.
  environment_.libraryDidChange();
  if (auto presenter = presenterForNote(noteId)) presenter->presentLinkRewrite(result, noteId);
  return true;
}

void LinkUpdater::dropDead(const LinkUpdatePresenter* also) {
  std::erase_if(presenters_, [&](const std::weak_ptr<LinkUpdatePresenter>& entry) {
    auto live = entry.lock();
    return !live || live.get() == also;
  });
}

void LinkUpdater::registerPresenter(const std::shared_ptr<LinkUpdatePresenter>& presenter) {
  dropDead(presenter.get());
  presenters_.push_back(presenter);
}

void LinkUpdater::unregisterPresenter(const LinkUpdatePresenter* presenter) { dropDead(presenter); }

std::shared_ptr<LinkUpdatePresenter> LinkUpdater::presenterForNote(
    const std::string& noteId) const {
  std::vector<std::shared_ptr<LinkUpdatePresenter>> live;
  for (const auto& entry : presenters_) {
    if (auto presenter = entry.lock()) live.push_back(std::move(presenter));
  }
  for (const auto& presenter : live) {
    if (presenter->isShowingNote(noteId)) return presenter;
  }
  if (preferredPresenter) {
    if (auto preferred = preferredPresenter()) return preferred;
  }
  return live.empty() ? nullptr : live.back();
}

}  // namespace kivo
