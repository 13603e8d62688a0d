#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "environment/title_change_monitor.h"
#include "store/link_rewrite.h"

namespace kivo {

class AppEnvironment;

// Shows finished link rewrites (a main window's library model). Main thread only.
class LinkUpdatePresenter {
 public:
  virtual ~LinkUpdatePresenter() = default;
  virtual bool isShowingNote(const std::string& noteId) const = 0;
  virtual void presentLinkRewrite(const LinkRewriteResult& result, const std::string& noteId) = 0;
};

// Connects the title-change monitor to the store's link rewrite and to the windows that show
// the results. One per environment, owned by it and never outliving it. Main thread only.
class LinkUpdater {
 public:
  LinkUpdater(AppEnvironment& environment, std::shared_ptr<DebounceScheduler> scheduler);
  LinkUpdater(const LinkUpdater&) = delete;
  LinkUpdater& operator=(const LinkUpdater&) = delete;

  // The note's state as stored; nothing when it is gone or the read failed (logged).
  std::optional<LinkTargetState> readLinkTarget(const std::string& noteId) const;
  // Commits every open note session.
  void flushSessions();
  // One rewrite of the links to `noteId` that point at `previous`. False when a note it would
  // change is in `busy` (being typed into) and nothing was written; true otherwise, failures
  // included.
  bool rewriteLinks(const std::string& noteId, const LinkTargetState& previous,
                    const std::set<std::string>& busy);

  // A presenter registering again moves to the end; gone presenters are dropped on the way.
  void registerPresenter(const std::shared_ptr<LinkUpdatePresenter>& presenter);
  void unregisterPresenter(const LinkUpdatePresenter* presenter);
  // The first live presenter showing the note, else the preferred one, else the last live one.
  std::shared_ptr<LinkUpdatePresenter> presenterForNote(const std::string& noteId) const;

  // Asked which presenter (the front main window's) shows results first.
  std::function<std::shared_ptr<LinkUpdatePresenter>()> preferredPresenter;
  // Built with the updater and kept for its life.
  std::unique_ptr<TitleChangeMonitor> monitor;

 private:
  void dropDead(const LinkUpdatePresenter* also);

  AppEnvironment& environment_;
  std::vector<std::weak_ptr<LinkUpdatePresenter>> presenters_;
};

}  // namespace kivo
