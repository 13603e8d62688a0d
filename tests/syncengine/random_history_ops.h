#pragma once

// The actions of a seeded random history and the generator that draws them from a seed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kivo::test {

struct HistoryOp {
  enum class Kind {
    create,
    edit,
    trash,
    restore,
    archive,
    pin,
    deleteForever,
    renameTag,
    deleteTag,
    attach,
    detach,
    sync,
    stayAway,
    lock,
    unlock,
    closeNotes,  // the device's locked notes close: it syncs without their key until opened
    ownPassword,  // a device without a notes password sets one of its own
    pinInTag,     // the note pinned (or not) within one of the tags it carries
    editLine,     // one of the note's slot lines rewritten, the rest of its text as it was
    starters,     // the device's new library seeded with the getting-started notes
    editStarter,  // a line of a getting-started note rewritten: its title, or a line near its end
    join,         // the device joins the account: it made no sync before
    remove,       // the account removes the device: its runs are refused until it rejoins
    rejoin,       // the removed device joins again as a new one, its library as it was
    cutBlobs,     // a sync whose connection to the object store is cut amid its bytes
    writeDuring,  // a sync while another process rewrites the note's last line between its steps
    writeInApply,  // a sync while another process rewrites a note it just took from the service
    recover,  // the device signs in by the account's recovery words under a new identity
    // A new computer that never had the library, its starter notes alone in it, joins by the
    // recovery words as the next device
    newcomer,
  };
  Kind kind = Kind::sync;
  int device = 0;
  int note = 0;  // which note made so far, by the order of the histories' creations
  int tag = 0;    // tagName(tag)
  // A second tag, a request to cut at, steps to stay away, or a size (of a picture, or of a
  // created note's body in KiB: only histories written out by hand make a large note), a cut.
  int other = 0;
  bool flag = false;

  static const char* name(Kind kind) {
    switch (kind) {
      case Kind::create: return "create";
      case Kind::edit: return "edit";
      case Kind::trash: return "trash";
      case Kind::restore: return "restore";
      case Kind::archive: return "archive";
      case Kind::pin: return "pin";
      case Kind::deleteForever: return "delete";
      case Kind::renameTag: return "renameTag";
      case Kind::deleteTag: return "deleteTag";
      case Kind::attach: return "attach";
      case Kind::detach: return "detach";
      case Kind::sync: return "sync";
      case Kind::stayAway: return "stayAway";
      case Kind::lock: return "lock";
      case Kind::unlock: return "unlock";
      case Kind::closeNotes: return "closeNotes";
      case Kind::ownPassword: return "ownPassword";
      case Kind::pinInTag: return "pinInTag";
      case Kind::editLine: return "editLine";
      case Kind::starters: return "starters";
      case Kind::editStarter: return "editStarter";
      case Kind::join: return "join";
      case Kind::remove: return "remove";
      case Kind::rejoin: return "rejoin";
      case Kind::cutBlobs: return "cutBlobs";
      case Kind::writeDuring: return "writeDuring";
      case Kind::writeInApply: return "writeInApply";
      case Kind::recover: return "recover";
      case Kind::newcomer: return "newcomer";
    }
    return "?";
  }

  // Four flat tags and a child of each of the first two, so that a parent's rename, deletion or
  // pin meets the notes of its child.
  static constexpr int kTags = 6;
  // Lines of a note that an editLine rewrites, apart enough that edits of two of them merge.
  static constexpr int kSlots = 3;
  // The size of a large picture (an attach whose `other` is not 0), past what goes inline.
  static constexpr int kLargeKiB = 300;
  // A picture that goes up in two parts of 8 MiB, the second one short.
  static constexpr int kPartKiB = 8 * 1024;
  static constexpr int kMultipartKiB = kPartKiB + 512;
  // The most of a locked picture that the checks open: any picture a history makes.
  static constexpr std::uint64_t kOpenBytes = std::uint64_t{kMultipartKiB + 64} * 1024;
  // The getting-started notes an editStarter picks from: few, so that two devices meet on one.
  static constexpr int kStarters = 3;
  static std::string slotLine(int slot, const std::string& marker) {
    return "slot " + std::to_string(slot) + ": " + marker;
  }
  static std::string tagName(int tag) {
    return tag < 4 ? "t" + std::to_string(tag) : "t" + std::to_string(tag - 4) + "/deep";
  }

  std::string describe() const {
    std::ostringstream out;
    out << "device " << device << " " << name(kind);
    switch (kind) {
      case Kind::create:
      case Kind::edit:
        out << " note " << note << " tag " << tagName(tag);
        if (kind == Kind::create && other > 0) out << " of " << other << " KiB";
        break;
      case Kind::renameTag:
        out << " " << tagName(tag) << " -> " << tagName(other);
        break;
      case Kind::deleteTag:
        out << " " << tagName(tag);
        break;
      case Kind::pinInTag:
        out << " note " << note << " in " << tagName(tag) << (flag ? " on" : " off");
        break;
      case Kind::editLine:
        out << " note " << note << " slot " << other;
        break;
      case Kind::sync:
        if (other > 0) out << (flag ? " losing the answer of request " : " cut before request ") << other;
        break;
      case Kind::stayAway:
        out << " for " << other << " steps";
        break;
      case Kind::pin:
        out << " note " << note << (flag ? " on" : " off");
        break;
      case Kind::closeNotes:
      case Kind::ownPassword:
      case Kind::starters:
      case Kind::join:
      case Kind::remove:
      case Kind::rejoin:
      case Kind::recover:
      case Kind::newcomer:
        break;
      case Kind::cutBlobs:
        out << " cut after " << other << " bytes";
        break;
      case Kind::writeDuring:
        out << " note " << note << " tag " << tagName(tag) << " before request " << other;
        break;
      case Kind::writeInApply:
        out << " tag " << tagName(tag) << " at pulled note " << other << ", else note " << note;
        break;
      case Kind::attach:
        out << " note " << note;
        if (other > 0) out << " of " << other << " KiB";
        break;
      case Kind::editStarter:
        out << " starter " << note << (other == 0 ? " title" : " last line");
        break;
      case Kind::detach:
        out << " note " << note << (flag ? " with its files" : "");
        break;
      default:
        out << " note " << note;
    }
    return out.str();
  }
};

namespace steps {
// One step of a history written out by hand, device and kind first as the histories print them.
inline HistoryOp op(int device, HistoryOp::Kind kind, int note = 0, int tag = 0, int other = 0,
                    bool flag = false) {
  return HistoryOp{kind, device, note, tag, other, flag};
}
}  // namespace steps

// Actions of the wider histories, drawn from a second stream of the seed and put between the
// first stream's, which stay as they were: every library seeded with the getting-started notes
// at the start, as a new one is, some of them rewritten on one device or two, and one device
// that joins the account only later, its library used meanwhile; a device the account removes
// and takes back as a new one; syncs whose picture transfers are cut amid their bytes, and syncs
// while another process writes to the library, also amid the run's own commits of what it
// pulled; pictures large enough to go up in parts, whose upload is cut amid a part; a device
// that signs in by the account's recovery words; a picture removed soon after it was added; a
// new computer that joins by the recovery words.
inline void widenHistory(std::vector<HistoryOp>& ops, std::uint64_t seed, int devices) {
  std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ULL);
  const auto below = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  const auto insertAt = [&](std::size_t at, HistoryOp op) {
    ops.insert(ops.begin() + static_cast<std::ptrdiff_t>(std::min(at, ops.size())), op);
  };
  using K = HistoryOp::Kind;
  if (ops.empty()) return;
  const auto notesMadeBefore = [&](std::size_t at) {
    int made = 0;
    for (std::size_t k = 0; k < at; ++k)
      if (ops[k].kind == HistoryOp::Kind::create) made = std::max(made, ops[k].note + 1);
    return made;
  };
  const auto anywhere = [&] { return static_cast<std::size_t>(below(static_cast<int>(ops.size()))); };
  if (below(2) != 0) {
    for (int edits = below(4); edits > 0; --edits)
      insertAt(anywhere(), HistoryOp{K::editStarter, below(devices), below(HistoryOp::kStarters),
                                     0, below(2)});
    if (below(2) == 0) insertAt(anywhere(), HistoryOp{K::join, below(devices)});
    for (int d = devices - 1; d >= 0; --d) insertAt(0, HistoryOp{K::starters, d});
  }
  // A device removed by the account, and taken back later as a new one (or at the end).
  if (below(3) == 0) {
    const std::size_t removed = anywhere();
    const int device = below(devices);
    const std::size_t back = removed + 1 + static_cast<std::size_t>(below(static_cast<int>(ops.size() - removed)));
    insertAt(back, HistoryOp{K::rejoin, device});
    insertAt(removed, HistoryOp{K::remove, device});
  }
  // A picture too large to go inline, then a sync or two later one whose transfers break off
  // amid their bytes, the handshake's included, on the device that sent it or another.
  if (below(2) == 0)
    for (int cuts = 1 + below(3); cuts > 0; --cuts) {
      const std::size_t at = anywhere();
      const int made = notesMadeBefore(at);
      if (made == 0) continue;
      insertAt(at, HistoryOp{K::attach, below(devices), below(made), 0, HistoryOp::kLargeKiB});
      insertAt(at + 1 + static_cast<std::size_t>(below(4)),
               HistoryOp{K::cutBlobs, below(devices), 0, 0, 1 + below(400'000)});
    }
  // Syncs while another process (the command-line tool) writes to the library: a few in some
  // histories, each at one of the first `steps` points the kind counts.
  const auto writes = [&](K kind, int steps) {
    if (below(2) != 0) return;
    for (int writes = 1 + below(3); writes > 0; --writes) {
      const std::size_t at = anywhere();
      const int made = notesMadeBefore(at);
      if (made > 0)
        insertAt(at, HistoryOp{kind, below(devices), below(made), below(HistoryOp::kTags),
                               1 + below(steps)});
    }
  };
  writes(K::writeDuring, 6);
  // Drawn after all the above, so that each seed keeps the actions it had before these came.
  // Another process rewriting a note that the run has just committed from the service, before
  // the run goes on to the next step of its apply.
  writes(K::writeInApply, 3);
  // A picture sent in parts, its upload cut amid the first part or the second, and perhaps a
  // download of it cut on another device: later runs resume it and every device gets it whole.
  if (below(3) == 0 && devices > 1) {
    const std::size_t at = anywhere();
    const int made = notesMadeBefore(at);
    if (made > 0) {
      const int device = below(devices);
      const int partBytes = HistoryOp::kPartKiB * 1024;
      const int cut = below(2) == 0 ? 1 + below(partBytes) : partBytes + 1 + below(512 * 1024);
      const std::size_t later = at + 2 + static_cast<std::size_t>(below(6));
      const HistoryOp download{K::cutBlobs, (device + 1 + below(devices - 1)) % devices, 0, 0,
                               1 + below(HistoryOp::kMultipartKiB * 1024)};
      const bool downloadCut = below(2) == 0;
      if (downloadCut) insertAt(later, download);
      insertAt(at, HistoryOp{K::cutBlobs, device, 0, 0, cut});
      insertAt(at, HistoryOp{K::attach, device, below(made), 0, HistoryOp::kMultipartKiB});
    }
  }
  // A device that signs in again by the recovery words, its library as it was: one that lost
  // its sign-in or was removed, or a new computer (one that has not joined yet, its starter
  // notes there) that joins the account by them.
  if (below(3) == 0) insertAt(anywhere(), HistoryOp{K::recover, below(devices)});
  // A picture added to a note and removed from it a few steps later, on the same device or
  // another, its files going too or not: the removal meets the picture's own sync, or an edit of
  // its note elsewhere.
  if (below(2) == 0) {
    const std::size_t at = anywhere();
    const int made = notesMadeBefore(at);
    if (made > 0) {
      const int note = below(made);
      const int kib = below(2) == 0 ? HistoryOp::kLargeKiB : 0;
      const std::size_t later = at + 1 + static_cast<std::size_t>(below(6));
      insertAt(later, HistoryOp{K::detach, below(devices), note, 0, 0, below(2) == 0});
      insertAt(at, HistoryOp{K::attach, below(devices), note, 0, kib});
    }
  }
  // A new computer that joins mid-history by the recovery words with nothing but its starter
  // notes, then works on what it took (or, where the history made no note before it, on its
  // own starter notes) and syncs.
  if (below(3) == 0) {
    const std::size_t at = anywhere();
    const int made = notesMadeBefore(at);
    std::vector<HistoryOp> acts = {{K::sync, devices}};
    for (int n = below(4); n > 0; --n) {
      if (made == 0 || below(3) == 0) {
        acts.push_back({K::editStarter, devices, below(HistoryOp::kStarters), 0, below(2)});
        continue;
      }
      constexpr K kKinds[] = {K::editLine, K::edit, K::pin, K::pinInTag, K::attach, K::sync};
      const K kind = kKinds[below(static_cast<int>(std::size(kKinds)))];
      acts.push_back({kind, devices, below(made), below(HistoryOp::kTags),
                      kind == K::editLine ? below(HistoryOp::kSlots) : 0, below(2) == 0});
    }
    std::size_t place = at;
    insertAt(place, HistoryOp{K::newcomer, devices});
    for (const HistoryOp& act : acts) {
      place += 1 + static_cast<std::size_t>(below(4));
      insertAt(place, act);
    }
  }
}

// The bytes of the picture the history's `step`th action attaches: a large one (`kib` not 0)
// goes through object storage instead of inline, bytes no packing shrinks.
inline std::string historyPicture(std::size_t step, int kib) {
  std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64 + step, 'a');
  std::mt19937_64 noise(step);
  for (std::int64_t words = 0; words < kib * 128; ++words) {
    const std::uint64_t word = noise();
    bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
  }
  return bytes;
}

inline std::vector<HistoryOp> randomHistory(std::uint64_t seed, int devices, int length) {
  std::mt19937_64 random(seed);
  const auto below = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  std::vector<HistoryOp> ops;
  int created = 0;
  for (int i = 0; i < length; ++i) {
    HistoryOp op;
    op.device = below(devices);
    const int roll = below(100);
    using K = HistoryOp::Kind;
    // Each kind's share of a hundred, in order; what is left is a sync.
    static constexpr std::pair<K, int> kShares[] = {
        {K::create, 14},   {K::edit, 10},      {K::trash, 4},     {K::restore, 4},
        {K::archive, 3},   {K::pin, 3},        {K::deleteForever, 3}, {K::renameTag, 3},
        {K::deleteTag, 4}, {K::attach, 4},     {K::detach, 3},    {K::stayAway, 3},
        {K::lock, 5},      {K::unlock, 3},     {K::closeNotes, 2},    {K::ownPassword, 2},
        {K::pinInTag, 3},  {K::editLine, 8},
    };
    op.kind = K::sync;
    for (int upTo = 0; const auto& [kind, share] : kShares) {
      upTo += share;
      if (roll < upTo) {
        op.kind = kind;
        break;
      }
    }
    if (created == 0) op.kind = K::create;
    if (op.kind == K::create) {
      op.note = created++;
    } else if (op.kind == K::pin || op.kind == K::pinInTag) {
      op.flag = below(2) == 0;
    } else if (op.kind == K::detach) {
      // Half of them take the files too, from the roll already drawn: the seeds keep their
      // histories otherwise.
      op.flag = roll % 2 == 0;
    } else if (op.kind == K::stayAway) {
      op.other = 1 + below(8);
    } else if (op.kind == K::sync) {
      const int fault = below(10);
      if (fault < 2) {
        op.other = 1 + below(8);
        op.flag = fault == 1;
      }
    }
    if (op.kind != K::create && op.kind != K::sync && op.kind != K::stayAway &&
        op.kind != K::closeNotes && op.kind != K::ownPassword)
      op.note = below(created);
    op.tag = below(HistoryOp::kTags);
    op.other = op.kind == K::renameTag ? below(HistoryOp::kTags) : op.other;
    if (op.kind == K::editLine) op.other = below(HistoryOp::kSlots);
    ops.push_back(op);
  }
  widenHistory(ops, seed, devices);
  return ops;
}

}  // namespace kivo::test
