#pragma once

// Seeded random histories of several devices of one account: notes made, edited (their last
// line, or one of a few lines set apart so that edits of two of them merge), trashed, restored,
// archived, pinned (also within a tag) and deleted for good, locked with the account's notes
// password and unlocked again (and edited while locked), a notes password of its own set on a
// device that has none yet while another one's is on its way; tags (flat and nested) renamed,
// deleted and used again; attachments added and removed; runs cut off at a request or whose
// answer is lost, runs of a device whose notes password was not typed, and devices that stay
// away for a while, each device on a clock of its own; a new computer that joins midway by the
// recovery words with nothing but its starter notes. At the end every device syncs until
// nothing moves, and they must hold the same library: nothing held, nothing waiting, no note
// doubled, the last edit of every note kept, edits of different lines merged, and what one device
// alone made of a note's place, pin and lock. A failing history is cut down to a shortest one
// that still fails and printed with its seed; the run goes on and lists every failing seed at
// its end.
//
// The actions and their generator are in random_history_ops.h, the devices in
// random_history_device.h, their playing in random_history_run.h, what the devices must agree on
// in random_history_compare.h and what a person meant in random_history_intent.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "random_history_compare.h"
#include "random_history_device.h"
#include "random_history_intent.h"
#include "random_history_ops.h"
#include "random_history_run.h"

namespace kivo::test {

// Plays histories on fresh devices from `makeDevices` (one account each time).
// What a long run keeps of its finished histories: the libraries and the store's objects of the
// last two (a shortening plays a history a try), not of hundreds. The libraries of the history
// before last are closed, and its account is never reached again.
class FinishedHistories {
 public:
  FinishedHistories(std::filesystem::path folder,
                    std::function<void(const std::string& accountId)> removeObjects)
      : folder_(std::move(folder)), removeObjects_(std::move(removeObjects)) {}
  // Where history `history`'s libraries go; the history before last leaves the disk.
  std::filesystem::path begin(int history) {
    std::filesystem::remove_all(libraries(history - 2));
    if (const auto old = accounts_.find(history - 2); old != accounts_.end()) {
      removeObjects_(old->second);
      accounts_.erase(old);
    }
    return libraries(history);
  }
  void playedBy(int history, std::string accountId) { accounts_[history] = std::move(accountId); }

 private:
  std::filesystem::path libraries(int history) const {
    return folder_ / ("h" + std::to_string(history));
  }
  std::filesystem::path folder_;
  std::function<void(const std::string&)> removeObjects_;
  std::map<int, std::string> accounts_;
};

class HistoryPlayer {
 public:
  using MakeDevices = std::function<std::vector<std::unique_ptr<HistoryDevice>>(int history)>;
  HistoryPlayer(int devices, MakeDevices makeDevices)
      : devices_(devices), makeDevices_(std::move(makeDevices)) {}

  // Called once the devices have settled, before they are compared: a test of the comparison
  // plants a difference here.
  using Plant = std::function<void(std::vector<std::unique_ptr<HistoryDevice>>& devices)>;
  void plantBeforeComparing(Plant plant) { plant_ = std::move(plant); }
  // The devices of the history played last.
  std::vector<std::unique_ptr<HistoryDevice>>& played() { return played_; }

  // The first thing that is wrong after playing `ops` and letting every device settle. What a
  // device throws is that history's failure, so that its seed is named and shortened too.
  std::optional<std::string> play(const std::vector<HistoryOp>& ops) {
    try {
      return playOnce(ops);
    } catch (const std::exception& error) {
      return std::string("a device threw: ") + error.what();
    }
  }

 private:
  std::optional<std::string> playOnce(const std::vector<HistoryOp>& ops) {
    // Kept until the next history, for a test to look into.
    played_ = makeDevices_(histories_++);
    history::HistoryRun run(played_);
    if (std::optional<std::string> failure = run.play(ops)) return failure;
    if (plant_) plant_(played_);
    if (std::optional<std::string> failure = history::differences(played_, run.opened()))
      return failure;
    return run.intents().check(played_, run.opened());
  }

 public:

  // A shortest history found that still fails: chunks, then single operations, left out while
  // it keeps failing.
  std::vector<HistoryOp> shorten(std::vector<HistoryOp> ops, int budget = 200) {
    for (std::size_t chunk = std::max<std::size_t>(ops.size() / 2, 1); budget > 0;) {
      bool removed = false;
      for (std::size_t start = 0; start < ops.size() && budget > 0;) {
        std::vector<HistoryOp> shorter = ops;
        shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(start),
                      shorter.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, ops.size())));
        --budget;
        if (!shorter.empty() && play(shorter)) {
          ops = std::move(shorter);
          removed = true;
        } else {
          start += chunk;
        }
      }
      if (chunk == 1 && !removed) break;
      if (!removed) chunk = std::max<std::size_t>(chunk / 2, 1);
    }
    return ops;
  }

  // Plays `histories` seeds from `firstSeed`; each failing one is reported with its seed and its
  // shortest operation list, and the run goes on to the end, listing the failing seeds.
  void check(std::uint64_t firstSeed, int histories, int length) {
    std::vector<std::uint64_t> failing;
    for (std::uint64_t seed = firstSeed; seed < firstSeed + static_cast<std::uint64_t>(histories);
         ++seed) {
      const std::vector<HistoryOp> ops = randomHistory(seed, devices_, length);
      const std::optional<std::string> failure = play(ops);
      if (!failure) continue;
      const std::vector<HistoryOp> shortest = shorten(ops);
      std::string listed;
      for (const HistoryOp& op : shortest) listed += "\n  " + op.describe();
      const std::optional<std::string> shortFailure = play(shortest);
      ADD_FAILURE() << "seed " << seed << ": " << *failure << "\nshortest history ("
                    << shortest.size() << " of " << ops.size() << " operations), failing with: "
                    << shortFailure.value_or("(passes when played again)") << listed;
      failing.push_back(seed);
    }
    if (failing.empty()) return;
    std::string seeds;
    for (const std::uint64_t seed : failing) seeds += " " + std::to_string(seed);
    ADD_FAILURE() << failing.size() << " of " << histories << " histories failed, seeds:" << seeds;
  }

 private:
  int devices_;
  MakeDevices makeDevices_;
  int histories_ = 0;
  std::vector<std::unique_ptr<HistoryDevice>> played_;
  Plant plant_;
};

}  // namespace kivo::test
