#pragma once

// Histories that once failed, cut down to their shortest: the local service's test and the real
// server's play them alike.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "random_history.h"

namespace kivo::test {

inline std::vector<std::pair<const char*, std::vector<HistoryOp>>> foundHistories() {
  using K = HistoryOp::Kind;
  using steps::op;
  return {
      // A picture deleted with its file on one device while another edits its note: the
      // deletion goes out instead of waiting as an upload that cannot come.
      {"picture deleted with its file while its note is edited elsewhere",
       {op(0, K::create, 0, 0), op(0, K::attach, 0), op(0, K::sync), op(1, K::sync),
        HistoryOp{K::detach, 0, 0, 0, 0, true}, op(1, K::edit, 0, 1), op(0, K::sync),
        op(1, K::sync)}},
      {"picture deleted with its file while its note is edited elsewhere, the editor first",
       {op(0, K::create, 0, 0), op(0, K::attach, 0), op(0, K::sync), op(1, K::sync),
        HistoryOp{K::detach, 0, 0, 0, 0, true}, op(1, K::edit, 0, 1), op(1, K::sync),
        op(0, K::sync)}},
      // A note pinned within its tag, then locked and edited to carry another tag instead: the
      // device that did so keeps no pin the others cannot have.
      {"pin within a tag a locked edit dropped",
       {op(0, K::create, 0, 4), op(0, K::sync), op(2, K::sync),
        HistoryOp{K::pinInTag, 2, 0, 4, 0, true}, op(2, K::lock), op(2, K::edit, 0, 5)}},
      // Two devices rewrite two different lines of a note apart: both edits merge into the
      // note, and no copy is made.
      {"edits of two lines apart",
       {op(0, K::create, 0, 1), op(0, K::sync), op(1, K::sync), op(0, K::editLine, 0, 0, 0),
        op(1, K::editLine, 0, 0, 2), op(0, K::sync), op(1, K::sync)}},
      // The same line rewritten on both: the last one written is kept, the other in a copy.
      {"edits of one line apart",
       {op(0, K::create, 0, 1), op(0, K::sync), op(1, K::sync), op(0, K::editLine, 0, 0, 1),
        op(1, K::editLine, 0, 0, 1), op(0, K::sync), op(1, K::sync)}},
      // A note pinned within the parent of its tag on one device while another deleted that
      // tag: the merged version names the pin, and the note no longer carries the tag.
      {"pin within a tag deleted elsewhere",
       {op(0, K::create, 0, 4), op(0, K::create, 1, 0), op(0, K::sync), op(1, K::sync),
        op(2, K::sync), HistoryOp{K::pinInTag, 2, 0, 0, 0, true}, op(1, K::deleteTag, 0, 4),
        op(2, K::sync), op(1, K::sync)}},
      // An attachment reaches the device that deleted its note for good while a third edited it.
      {"attachment of a note deleted while edited",
       {op(1, K::create, 0, 0), op(1, K::sync, 0, 0, 8), op(2, K::sync), op(1, K::attach),
        op(0, K::sync), op(2, K::edit, 0, 2), op(1, K::sync, 0, 0, 4), op(0, K::deleteForever),
        op(2, K::sync)}},
      // A note locked and given a picture on one device while the others edited and renamed
      // its tag: the unlocked version wins and the locked one is kept as a copy with its
      // picture, and the picture's first upload, of the losing version, is acknowledged.
      {"picture of a locked version that lost",
       {op(1, K::create, 0, 2), op(1, K::sync, 0, 0, 7), op(1, K::edit, 0, 1), op(0, K::sync),
        op(1, K::sync), op(2, K::sync), op(0, K::lock), op(2, K::deleteTag, 0, 1),
        op(1, K::renameTag, 0, 1, 3), op(0, K::attach)}},
      // A locked note given a picture on one device, unlocked and locked again on another and
      // edited on a third: a version's rows list the picture before its body names it.
      {"picture listed ahead of the locked body that names it",
       {op(1, K::create, 1, 1), op(1, K::lock, 1), op(1, K::sync), op(2, K::sync),
        op(1, K::attach, 1), op(2, K::unlock, 1), op(0, K::sync), op(0, K::edit, 1, 3),
        op(2, K::sync), op(1, K::sync), op(2, K::lock, 1), op(2, K::sync, 0, 0, 5),
        HistoryOp{K::pin, 1, 1, 0, 0, true}, op(1, K::sync)}},
      // A picture added and removed on one device while another locked its note.
      {"picture removed from a note locked elsewhere",
       {op(1, K::create, 11, 1), op(1, K::sync), op(0, K::sync, 0, 0, 8), op(0, K::attach, 11),
        op(1, K::lock, 11), op(0, K::detach, 11)}},
      // A picture given to a note and pushed, the note then locked on that device while
      // another renamed its tag: the unlocked version wins, and the third device, whose
      // picture row went with the note's text, takes the locked picture as seen.
      {"locked picture of a row deleted with its note's text",
       {op(1, K::create, 17, 1), HistoryOp{K::sync, 1, 0, 0, 3, true}, op(0, K::sync),
        op(1, K::create, 19, 0), op(0, K::lock, 17), op(1, K::sync, 0, 0, 8), op(2, K::sync),
        op(0, K::sync), op(2, K::renameTag, 0, 0, 2), op(2, K::sync), op(1, K::sync),
        op(1, K::renameTag, 0, 2, 3), op(0, K::attach, 19), op(0, K::sync), op(0, K::lock, 19),
        op(2, K::sync)}},
      // A notes password set on one device for a locked note, and another set on a second
      // device before the first reached it.
      {"two notes passwords set apart",
       {op(0, K::create), op(0, K::lock), op(1, K::ownPassword)}},
      // The same, the second device locking a note of its own under its password after the
      // first one's reached the service.
      {"a note locked under a password that lost",
       {op(0, K::create, 0), op(0, K::lock, 0), op(0, K::sync), op(1, K::create, 1),
        op(1, K::ownPassword), op(1, K::lock, 1), op(1, K::sync), op(2, K::sync)}},
      // A device that locked a note under a password of its own, which lost to another's,
      // takes that one's key for its note.
      {"a locked note takes the password that won",
       {op(1, K::ownPassword), op(0, K::create, 0, 1), op(0, K::sync), op(2, K::create, 1, 2),
        op(2, K::ownPassword), op(2, K::lock, 1), op(1, K::sync), op(2, K::sync),
        op(1, K::lock, 0)}},
      // A picture given to a locked note on one device while another edited it, and a third
      // unlocking it: the edited locked version wins, and the first device's row of the
      // picture, which its locked note kept, goes as the picture's open version arrives.
      {"open picture of a locked note's row its version left",
       {op(1, K::create, 10, 1), op(1, K::sync), op(0, K::sync), op(0, K::lock, 10),
        op(0, K::sync), op(2, K::sync), op(0, K::attach, 10), op(2, K::edit, 10, 0),
        op(0, K::sync), op(1, K::sync), op(1, K::unlock, 10)}},
      // A note deleted for good on a device whose own notes password lost while another device
      // edited it: its kept copy is sealed under the password that won.
      {"a copy sealed after the password changed in the same run",
       {op(2, K::create, 0, 3), op(2, K::sync), op(2, K::ownPassword),
        HistoryOp{K::sync, 1, 0, 0, 3, true}, op(1, K::ownPassword), op(2, K::edit, 0, 3),
        op(2, K::sync), op(1, K::deleteForever, 0)}},
      // A picture given to a note that another device then deleted for good while the first
      // locked it: the deletion wins over the locked version, kept as a copy, and the third
      // device, which keeps the note in its trash, takes the locked picture as seen.
      {"locked picture of a note deleted for good after it",
       {op(1, K::create, 10, 0), op(2, K::ownPassword), op(2, K::sync), op(1, K::sync),
        op(1, K::attach, 10), op(2, K::sync), op(2, K::deleteForever, 10), op(1, K::lock, 10)}},
      // A picture given to a locked note on one device while another edited it, its answer
      // lost: the third device applies the picture after the edited version that unlinked it,
      // and unlocking the note there would list a picture no other device has.
      {"locked picture after the locked version that unlinked it",
       {op(2, K::create, 0, 1), op(2, K::sync), op(0, K::sync), op(0, K::lock, 0), op(0, K::sync),
        op(2, K::sync), op(1, K::sync), op(2, K::attach, 0), op(1, K::edit, 0, 0), op(2, K::sync),
        HistoryOp{K::sync, 1, 0, 0, 8, true}, op(0, K::sync), op(0, K::unlock, 0)}},
      // The same, the third device applying the picture with the version that lists it before
      // the edited version that unlinks it.
      {"locked picture row of a version that lost, the note unlocked after",
       {op(2, K::create, 0, 1), op(2, K::sync), op(0, K::sync), op(0, K::lock, 0), op(0, K::sync),
        op(2, K::sync), op(1, K::sync), op(2, K::attach, 0), op(1, K::edit, 0, 0), op(2, K::sync),
        op(0, K::sync), HistoryOp{K::sync, 1, 0, 0, 8, true}, op(0, K::sync),
        op(0, K::unlock, 0)}},
      // The account's notes password set on the device that locks a note; a second picture
      // given to it on another device while a third drops both with an edit whose answer is
      // lost: unlocking it on the first device leaves the row of the picture its sealed text
      // does not name.
      {"locked picture row its sealed text does not name, the note unlocked",
       {op(2, K::create, 0, 1), op(0, K::ownPassword), op(2, K::attach, 0), op(2, K::sync),
        op(0, K::sync), op(0, K::lock, 0), op(0, K::sync), op(2, K::sync), op(1, K::sync),
        op(2, K::attach, 0), op(1, K::edit, 0, 0), op(2, K::sync),
        HistoryOp{K::sync, 1, 0, 0, 8, true}, op(0, K::sync), op(0, K::unlock, 0)}},
      // Notes passwords set apart on two devices, the second's reaching the service last: it
      // locks the note under its own while the first edits it open.
      {"a note locked under a password that loses while edited open elsewhere",
       {op(2, K::create, 0), op(2, K::sync), op(1, K::sync), op(2, K::ownPassword),
        op(2, K::sync), op(1, K::ownPassword), op(1, K::lock, 0), op(2, K::edit, 0, 2)}},
      // A device sets a notes password of its own after it trashed a note that another locked
      // under the account's: it takes that locked version before it is given the account's
      // password, and its own key, which opens nothing here, must not keep the account's from
      // becoming its own, nor go out over it.
      {"a password of its own meets a note the account's locked",
       {op(2, K::create, 0, 2), op(2, K::sync), op(1, K::sync), op(1, K::lock, 0),
        op(2, K::trash, 0), HistoryOp{K::sync, 2, 0, 0, 3, false}, op(2, K::ownPassword)}},
      // A picture given to a note whose text then unlinked it, the note locked on another
      // device: the locked version lists the picture's row, which the device that locked it
      // marks deleted and the others take back undeleted.
      {"locked picture row its text unlinked",
       {op(1, K::create, 1, 1), op(1, K::attach, 1), op(1, K::edit, 1, 3), op(1, K::sync),
        op(2, K::sync), op(2, K::lock, 1)}},
      // A device whose own notes password lost locks a note after its open edit of it was
      // turned down because another device had locked it meanwhile: that edit, still queued,
      // is open, so the password that won is taken once both are typed.
      {"a note locked under a password that lost after its open edit was turned down",
       {op(0, K::create, 0, 3), op(0, K::lock, 0), op(2, K::ownPassword), op(2, K::sync),
        op(0, K::closeNotes), op(0, K::create, 12, 1), op(0, K::sync), op(1, K::sync),
        op(1, K::lock, 12), op(0, K::deleteTag, 0, 1), op(1, K::sync), op(0, K::sync),
        op(0, K::lock, 12)}},
      // A picture given and taken back on one device while another locked the note, the
      // locking device then giving it a picture of its own, its run cut off before it ends.
      {"picture given to a note just locked, its run cut off",
       {op(0, K::create, 19, 0), op(0, K::sync), op(2, K::sync), op(2, K::lock, 19),
        op(0, K::attach, 19), op(0, K::detach, 19), op(2, K::attach, 19),
        op(2, K::sync, 0, 0, 6)}},
      // The reverse: a note locked and given a picture on one device while another edits it
      // open, the locking device's run cut off after the picture: the third device takes the
      // locked picture as seen and installs it once the locked version that lists it comes.
      {"picture given to a note just locked elsewhere, its run cut off",
       {op(0, K::create, 19, 0), op(0, K::sync), op(2, K::sync), op(1, K::sync),
        op(2, K::lock, 19), op(2, K::attach, 19), op(0, K::edit, 19, 0), op(0, K::sync),
        op(2, K::closeNotes), op(2, K::sync, 0, 0, 5), op(1, K::sync)}},
      // A note given a picture and deleted for good on one device, its tag deleted on another
      // while a third, which holds it in its trash, restores it: every device keeps the
      // picture its text names.
      {"picture of a note deleted elsewhere, restored while its tag went",
       {op(1, K::create, 3, 3), op(1, K::attach, 3), op(1, K::sync), op(0, K::sync),
        op(2, K::sync), op(2, K::deleteForever, 3), op(2, K::sync), op(1, K::sync),
        op(0, K::deleteTag, 0, 3), op(1, K::restore, 3)}},
      // The getting-started notes of a library that joins the account later, one rewritten
      // there, another on the account, and a third on both in different lines: the untouched
      // ones yield to the account's, each rewrite is kept and the two merge, with no copy.
      {"getting-started notes of a library that joins later",
       {op(0, K::starters), op(1, K::starters), op(0, K::editStarter, 0, 0, 0), op(0, K::sync),
        op(1, K::editStarter, 1, 0, 1), op(1, K::editStarter, 0, 0, 1), op(1, K::join),
        op(1, K::sync), op(0, K::sync)}},
      // A note unlocked on one device while another edits it inside the lock: the unlock holds
      // and the edit merges into the open note, whichever device merges.
      {"a line edited inside a lock removed elsewhere",
       {op(0, K::create, 0, 2), op(0, K::lock, 0), op(0, K::sync), op(1, K::sync),
        op(0, K::unlock, 0), op(1, K::editLine, 0, 0, 0)}},
      {"a note edited inside a lock removed under a password of its own, an answer lost",
       {op(2, K::ownPassword), op(2, K::sync), op(2, K::create, 4, 1), op(0, K::sync),
        op(2, K::lock, 4), op(2, K::sync), HistoryOp{K::sync, 0, 0, 0, 4, true},
        op(2, K::unlock, 4), op(2, K::sync), op(0, K::edit, 4, 4)}},
      // A picture added to a note open on one device, its answer lost, while another device
      // locks the note and a third edits it open, its row of the picture deleted as its text does
      // not link it: the third takes the locked version over its edit instead of waiting for
      // good to seal a picture it no longer has.
      {"picture unlinked under an open edit, the note locked elsewhere",
       {op(1, K::create, 0, 3), op(1, K::sync), op(2, K::sync), op(1, K::attach, 0),
        op(0, K::sync), op(0, K::lock, 0), HistoryOp{K::sync, 1, 0, 0, 4, true},
        op(2, K::deleteTag, 0, 3)}},
      // A note given a picture and deleted for good on one device, its answer lost, while a
      // second edits it and a third, whose run took the picture's deletion but not its note's,
      // trashes it: the third keeps its version, and the picture it sends again is live there
      // as everywhere.
      {"picture of a note deleted for good, its deletion taken alone where the note is trashed",
       {op(1, K::create, 0, 4), op(1, K::attach, 0), op(1, K::edit, 0, 3),
        HistoryOp{K::sync, 1, 0, 0, 8, true}, op(1, K::deleteForever, 0), op(2, K::sync),
        op(2, K::deleteTag, 0, 3), op(0, K::sync, 0, 0, 8), op(1, K::sync), op(0, K::sync),
        op(0, K::trash, 0), op(2, K::sync)}},
      // Two devices set up notes passwords apart and lock one note each under their own, the
      // first device's push answer lost before: once both passwords are typed there, the device
      // whose password lost takes the account's and its locked notes go out again under it.
      {"notes passwords set apart, each locking the note under its own",
       {op(2, K::create, 8, 5), HistoryOp{K::sync, 2, 0, 0, 4, true}, op(0, K::sync),
        op(2, K::lock, 8), op(0, K::ownPassword), op(0, K::attach, 8), op(0, K::lock, 8)}},
      // A note locked and given a picture on one device while a second, which sets a notes
      // password of its own, locks it too (and edits it first, in the second): once both
      // passwords are typed there, the second takes the account's key, the picture it took
      // meanwhile already sealed under it, and the note stays locked with both texts.
      {"a note locked on two devices under two passwords, a picture given on the first",
       {op(0, K::create, 0, 2), op(0, K::sync, 0, 0, 4), op(0, K::lock, 0), op(1, K::sync),
        op(0, K::attach, 0), op(0, K::sync), op(0, K::create, 1, 0), op(1, K::ownPassword),
        op(0, K::lock, 1), op(1, K::lock, 0), op(1, K::sync)}},
      {"a note locked on two devices under two passwords, edited on the second",
       {op(0, K::create, 0, 2), op(0, K::sync, 0, 0, 4), op(0, K::lock, 0), op(1, K::sync),
        op(0, K::attach, 0), op(1, K::edit, 0, 2), op(1, K::ownPassword), op(1, K::lock, 0)}},
      // A note locked on one device while a second edits it open, its run cut off, and then
      // sets a notes password of its own: that device meets the locked version before the
      // account's password, and holds it for that password instead of sending its open edit
      // over the lock.
      {"a lock met by an open edit on a device whose own notes password is to lose",
       {op(2, K::create, 0, 1), op(2, K::sync), op(0, K::sync), op(0, K::lock, 0),
        op(2, K::renameTag, 0, 1, 2), op(2, K::sync, 0, 0, 3), op(2, K::ownPassword)}},
      // The same with a picture given to the note on the second device and its upload cut
      // amid its bytes: the lock holds there too, and the picture comes into the locked note.
      {"a lock met by a picture whose upload was cut, on a device whose own password is to lose",
       {op(1, K::create, 1, 3), op(1, K::sync), op(0, K::sync), op(0, K::lock, 1),
        op(1, K::attach, 1, 0, HistoryOp::kLargeKiB), op(1, K::cutBlobs, 0, 0, 152'336),
        op(1, K::ownPassword)}},
      // A picture removed with its file on one device while another locks its note: the
      // removal settles under the lock instead of staying queued for good.
      {"picture removed with its file while its note is locked elsewhere",
       {op(0, K::create, 2, 5), op(0, K::attach, 2), op(0, K::sync), op(1, K::sync),
        HistoryOp{K::detach, 1, 2, 0, 0, true}, op(0, K::lock, 2)}},
      // The same after a tag edit of the note, so that the lock keeps its version, still
      // linking the picture, and the removal becomes a locked copy: the picture the locked
      // note links comes back live on every device instead of its deletion holding the note.
      {"picture removed with its file while its note, its tag edited, is locked elsewhere",
       {op(0, K::create, 2, 5), op(0, K::attach, 2), op(0, K::sync), op(1, K::sync),
        op(0, K::deleteTag, 0, 1), HistoryOp{K::detach, 1, 2, 0, 0, true}, op(0, K::lock, 2)}},
      // A picture removed with its file on the device that then locks its note, whether the
      // picture was sent before or never: the lock lets its row go and its deletion goes out,
      // instead of sealing a row without a file that no run can send.
      {"picture removed with its file, then its note locked, never sent",
       {op(2, K::create, 8, 5), HistoryOp{K::sync, 2, 0, 0, 4, true}, op(0, K::sync),
        op(0, K::attach, 8), HistoryOp{K::detach, 0, 8, 0, 0, true}, op(0, K::lock, 8)}},
      {"picture removed with its file, then its note locked, sent before",
       {op(0, K::create, 2, 5), op(0, K::attach, 2), op(0, K::sync), op(1, K::sync),
        HistoryOp{K::detach, 0, 2, 0, 0, true}, op(0, K::lock, 2)}},
      // A note given a picture on one device, its run cut, while a second deletes it for good
      // and a third locks it: the first keeps the note in its trash, and the locked version of
      // the picture, whose note the service no longer has, leaves its row there as it is
      // instead of waiting for good for a locked version of the note.
      {"locked picture of a note deleted for good, kept open in a trash",
       {op(2, K::create, 3, 2), op(2, K::sync), op(0, K::create, 11, 4), op(0, K::sync),
        op(1, K::sync), op(1, K::lock, 11), op(2, K::attach, 3), op(2, K::sync, 0, 0, 7),
        op(1, K::closeNotes), op(1, K::deleteForever, 3), op(1, K::sync), op(0, K::sync),
        op(0, K::lock, 3)}},
      // A run that kept a note and its picture but lost its acknowledgement takes them in the
      // next run, after the note was locked elsewhere: the picture comes with its own version,
      // not as a change of this device's that the service turns down; removed then, it goes.
      {"note taken late behind its lock, then its picture removed with its file",
       {op(1, K::create, 0, 5), op(1, K::attach, 0), op(1, K::sync),
        HistoryOp{K::sync, 0, 0, 0, 2, true}, op(2, K::sync), op(2, K::lock, 0), op(2, K::sync),
        op(0, K::sync), HistoryOp{K::detach, 0, 0, 0, 0, true}}},
      // A note deleted for good on one device, its lock elsewhere keeping it, while a third
      // still shows its picture and gives it another: the third's edit, kept as a locked copy,
      // seals both pictures its text links, the one the deletion let go included.
      {"edit kept as a locked copy links a picture a deletion for good let go",
       {op(0, K::create, 0, 5), op(0, K::sync), op(0, K::attach, 0), op(1, K::sync),
        op(0, K::sync), HistoryOp{K::sync, 2, 0, 0, 5, false}, op(1, K::lock, 0),
        op(2, K::deleteForever, 0), op(2, K::sync), op(1, K::sync), op(0, K::attach, 0)}},
      // Two devices remove the same picture of a locked note with its files: the removals
      // agree, and the picture is gone on every device.
      {"picture of a locked note removed with its file on two devices",
       {op(2, K::create, 8, 4), op(2, K::lock, 8), op(0, K::create, 14, 1), op(0, K::sync),
        op(1, K::sync), op(1, K::attach, 14), op(1, K::sync), op(2, K::sync), op(2, K::lock, 14),
        op(0, K::sync), HistoryOp{K::detach, 0, 14, 0, 0, true}, op(2, K::sync), op(1, K::sync),
        HistoryOp{K::detach, 1, 14, 0, 0, true}}},
      // A note given a picture and deleted for good on one device while a second locks it and
      // a third, which keeps it in its trash, pins it there: the two versions, with no common
      // ancestor left, are one text, so the note stays locked on every device with the pin and
      // no copy, its picture opening under the lock.
      {"picture of a note kept in a trash and pinned there while locked elsewhere",
       {op(1, K::create, 6, 5), op(1, K::attach, 6), op(1, K::sync), op(2, K::sync),
        op(1, K::deleteForever, 6), op(0, K::sync), op(2, K::lock, 6), op(1, K::sync),
        op(0, K::sync), HistoryOp{K::pin, 0, 6, 0, 0, true}, op(2, K::sync)}},
      // A note locked on one device and unlocked on another, which makes two notes first: the
      // locking device takes the unlock, and another process rewrites the note just as the run
      // committed it, before the run has finished letting the lock go.
      {"a note unlocked elsewhere, rewritten by another process as the unlock comes in",
       {op(0, K::create, 0, 1), op(0, K::sync), op(1, K::sync), op(1, K::lock, 0), op(1, K::sync),
        op(2, K::sync), op(2, K::create, 1, 3), op(2, K::create, 2, 0), op(2, K::unlock, 0),
        op(2, K::sync), op(1, K::writeInApply, 3, 2, 3)}},
      // A note deleted for good on one device while a second edits it and a third takes it back
      // from its trash, the answer to that third device lost, then locks it: the edit comes
      // there naming the picture's open version, which that device has since sent again
      // locked, and the note takes the picture's file without going back to that version.
      {"picture of a note restored, then locked, while an edit names its open version",
       {op(2, K::create, 0, 2), op(2, K::attach, 0), op(2, K::sync), op(1, K::sync),
        op(0, K::sync), op(2, K::deleteForever, 0), op(1, K::edit, 0, 1), op(2, K::sync),
        op(0, K::sync), op(0, K::restore, 0), HistoryOp{K::sync, 0, 0, 0, 3, true},
        op(1, K::sync), op(0, K::lock, 0)}},
      // A picture removed with its file on a device that had not seen its note locked, while the
      // locking device and a third give the locked note a picture each apart: the locked copy of
      // one version seals the picture both list from the note locked here, which that version
      // did not bring, so that every picture either links opens on every device.
      {"picture removed with its file where its note's lock had not come, others given",
       {op(1, K::create, 1, 5), op(1, K::attach, 1), op(2, K::create, 4, 2), op(1, K::sync),
        op(2, K::lock, 4), op(2, K::sync), op(0, K::sync), op(0, K::lock, 1), op(0, K::sync),
        op(0, K::attach, 1), HistoryOp{K::detach, 2, 1, 0, 0, true}, op(1, K::sync),
        op(0, K::sync), op(1, K::attach, 1), op(2, K::sync)}},
      // A picture removed with its file on one device after another locked its note, while a
      // third unlinks it from its open version, whose picture goes up open over the removal:
      // the locked note names neither, and the removal goes out over that version instead of
      // staying queued for good.
      {"picture removed with its file while unlinked elsewhere from its note locked meanwhile",
       {op(0, K::create, 0, 0), op(0, K::sync), op(2, K::sync), op(2, K::attach, 0),
        op(1, K::sync), op(2, K::sync), op(2, K::editLine, 0, 0, 1), op(1, K::lock, 0),
        op(0, K::sync), op(1, K::sync), op(2, K::sync), HistoryOp{K::detach, 2, 0, 0, 0, true},
        op(0, K::detach, 0)}},
      // A note locked and given a picture on one device, then edited to a tag there and to
      // another on a second, unlocked on a third that then removes the picture with its files:
      // that removal, turned down over the locked picture, goes out over it instead of it and
      // the note waiting on each other for good.
      {"picture removed with its file from a note unlocked there, edited apart inside its lock",
       {op(0, K::create, 4, 4), op(0, K::sync), op(2, K::sync), op(2, K::lock, 4),
        op(2, K::attach, 4), op(2, K::sync), op(2, K::edit, 4, 5), op(1, K::sync),
        op(1, K::edit, 4, 1), op(0, K::sync), op(0, K::unlock, 4), op(2, K::sync),
        HistoryOp{K::detach, 0, 4, 0, 0, true}, op(1, K::sync)}},
      // A note locked and given a picture on one device and edited inside its lock there and on
      // a second, unlocked on a third whose notes close before that unlock is turned down, the
      // picture then removed there with its file: its removal goes out over the locked picture
      // instead of waiting for good on a version of it that is no more.
      {"picture removed with its file from a note unlocked there, the unlock turned down",
       {op(0, K::create, 4, 4), op(0, K::sync), op(2, K::sync), op(2, K::lock, 4),
        op(2, K::attach, 4), op(2, K::sync), op(2, K::edit, 4, 3), op(1, K::sync),
        op(1, K::edit, 4, 1), op(0, K::sync), op(2, K::sync), op(0, K::unlock, 4),
        op(0, K::closeNotes), op(1, K::sync), op(0, K::sync),
        HistoryOp{K::detach, 0, 4, 0, 0, true}}},
      // A locked note given a picture, its run cut amid another picture's upload while another
      // process writes as it applies, then unlocked: the picture's open version goes out with
      // its file, and every device ends with the note open and its picture live.
      {"picture of a note unlocked after its locked upload was cut",
       {op(2, K::create, 2, 4), op(1, K::create, 13, 1), op(2, K::sync), op(0, K::sync),
        op(0, K::lock, 2), op(1, K::create, 33, 2), op(0, K::attach, 2), op(1, K::sync),
        op(0, K::writeInApply, 21, 2, 2), op(0, K::attach, 33, 0, HistoryOp::kLargeKiB),
        op(0, K::cutBlobs, 0, 0, 282050), op(0, K::unlock, 2),
        op(0, K::attach, 13, 0, HistoryOp::kLargeKiB)}},
      // A picture given to a note on one device, unlinked there inside a lock on another while
      // a third removes it with its file: the locked version still lists the removed row, and
      // the devices where the note is open take it without waiting for a file that will never
      // come, the row removed as on the device that locked it.
      {"picture removed with its file while unlinked elsewhere inside a lock",
       {op(0, K::create, 1, 5), op(0, K::sync), op(2, K::sync), op(2, K::attach, 1),
        op(2, K::sync), op(1, K::writeInApply, 2, 1, 2), op(1, K::lock, 1),
        HistoryOp{K::detach, 1, 1, 0, 0, true}, HistoryOp{K::detach, 2, 1, 0, 0, true},
        op(1, K::create, 23, 1), op(0, K::ownPassword), op(0, K::sync),
        HistoryOp{K::sync, 2, 0, 0, 4, true}, op(1, K::sync)}},
      // A note locked and sent on one device while a second, the lock not yet come, edits it
      // open and a third deletes it for good: the open edit meets only the deletion and brings
      // the note back locked, its edit inside the lock, instead of readable without the password.
      {"an open edit brings back a note deleted for good after it was locked elsewhere",
       {op(0, K::create, 0, 2), op(0, K::sync), op(2, K::sync), op(2, K::lock, 0), op(1, K::sync),
        op(2, K::sync), op(1, K::editLine, 0, 0, 0), op(0, K::deleteForever, 0)}},
      // The same, the device that locked it deleting it for good itself.
      {"an open edit brings back a note its locking device deleted for good",
       {op(2, K::create, 0, 1), op(2, K::sync), op(0, K::sync), op(0, K::lock, 0),
        op(2, K::editLine, 0, 0, 0), op(0, K::sync), op(0, K::deleteForever, 0)}},
      // The same, the editing device meeting the deletion before its notes password is typed:
      // that note alone waits for it, and comes back locked once it is.
      {"an open edit meets a locked note's deletion before the notes password is typed",
       {op(2, K::create, 0, 1), op(2, K::create, 1, 2), op(2, K::sync), op(0, K::sync),
        op(0, K::lock, 0), op(2, K::editLine, 0, 0, 0), op(0, K::sync), op(0, K::deleteForever, 0),
        op(0, K::sync), op(2, K::closeNotes), op(2, K::editLine, 1, 0, 1), op(2, K::sync),
        op(1, K::sync)}},
      // A third device, the lock not yet come, takes only the deletion of its unchanged note:
      // the note goes to its trash sealed with its picture, and taken back from there it comes
      // back locked.
      {"a note deleted for good after its lock, restored where only the deletion came",
       {op(0, K::create, 0, 2), op(0, K::attach, 0), op(0, K::sync), op(2, K::sync), op(1, K::sync),
        op(2, K::lock, 0), op(2, K::sync), op(2, K::deleteForever, 0), op(2, K::sync),
        op(2, K::sync), op(1, K::sync), op(1, K::restore, 0)}},
      // A picture removed with its files on one device while another locks its note, the
      // picture still linked there, and a third edits the line beside it: the locked version
      // kept over the removal links the picture, so it stays with its file on every device,
      // the removal kept in the edit's copy alone.
      {"picture removed with its files while its note is locked elsewhere",
       {op(2, K::ownPassword), op(0, K::create, 11, 5), op(0, K::create, 12, 5),
        op(0, K::attach, 12), op(2, K::sync), op(0, K::sync), op(1, K::sync), op(1, K::lock, 11),
        op(2, K::sync, 0, 0, 7), HistoryOp{K::detach, 1, 12, 0, 0, true}, op(2, K::lock, 12),
        op(0, K::deleteTag, 0, 1), HistoryOp{K::sync, 0, 0, 0, 4, true}, op(2, K::sync),
        op(1, K::sync)}},
      // A third device, the lock not yet come, keeps its unchanged note sealed in its trash over
      // the locked version's deletion and deletes it for good there before the open edit of a
      // second device meets it: that second deletion says the note was locked too, so the edit
      // still comes back locked.
      {"an open edit meets a second deletion for good of a note locked elsewhere",
       {op(1, K::create, 0, 0), op(1, K::sync), op(0, K::cutBlobs, 0, 0, 307'038),
        op(0, K::lock, 0), op(0, K::sync), op(2, K::sync), op(0, K::deleteForever, 0),
        op(0, K::sync), op(1, K::deleteTag, 0, 0), op(2, K::sync), op(2, K::deleteForever, 0)}},
      // A note large enough that its locked version goes out of line, locked on one device and
      // taken from there by a second, which keeps nothing of its sealed box and deletes it for
      // good, while a third, the lock not yet come, edits it open: the deletion says the note was
      // locked, and the edit comes back locked instead of readable without the password.
      {"an open edit meets the deletion of a large locked note taken from another device",
       {op(0, K::create, 0, 0, 200), op(0, K::sync), op(1, K::sync), op(2, K::sync),
        op(0, K::lock, 0), op(0, K::sync), op(1, K::sync), op(2, K::editLine, 0, 0, 0),
        op(1, K::deleteForever, 0), op(1, K::sync), op(2, K::sync)}},
      // A note deleted for good with its picture on one device while another locks it, and a
      // third, which keeps it sealed in its trash over the deletion, edits it: the picture it
      // sealed goes back out with it, and every device ends with the picture and its file.
      {"picture of a note deleted for good while locked elsewhere, then edited on a third",
       {op(0, K::create, 0, 2), op(0, K::lock, 0), op(0, K::create, 1, 4), op(0, K::attach, 1),
        op(0, K::sync), op(2, K::sync), op(1, K::sync), op(2, K::editLine, 0, 0, 2),
        op(2, K::deleteForever, 1), op(1, K::lock, 1), op(1, K::sync), op(2, K::sync),
        op(0, K::sync), op(0, K::edit, 1, 2)}},
      // A note deleted for good on one device, a second taking that deletion into its trash; a
      // third locks it, which brings it back, and the first deletes it for good again: the
      // second's open edit in its trash, made over the first deletion, meets only the second and
      // comes back locked, its edit inside the lock.
      {"an edit in the trash over a deletion meets a second one of the note locked elsewhere",
       {op(2, K::create, 18, 1), op(2, K::sync), op(2, K::deleteForever, 18), op(0, K::sync),
        op(1, K::sync), op(2, K::sync), HistoryOp{K::sync, 1, 0, 0, 8, true}, op(0, K::lock, 18),
        op(0, K::sync), op(2, K::sync), op(2, K::deleteForever, 18), op(1, K::edit, 18, 2)}},
      // The same, the second device's edit a picture: given to the note as the first deletes it
      // (the first keeps that version in a copy), then removed with its files in the trash over
      // that deletion; the removal comes back locked with the note on every device, and the copy
      // keeps its own picture.
      {"a picture removed in the trash over a deletion, meeting a second of the note locked "
       "elsewhere",
       {op(2, K::create, 0, 5), op(2, K::sync), op(0, K::sync), op(0, K::attach, 0),
        op(1, K::sync), op(0, K::sync), op(2, K::deleteForever, 0), op(2, K::sync),
        op(0, K::sync), op(1, K::lock, 0), op(1, K::sync), op(2, K::sync),
        op(2, K::deleteForever, 0), HistoryOp{K::detach, 0, 0, 0, 0, true}}},
      // A note deleted for good on one device is brought back by another's picture, added and
      // taken out of its text again with its file kept, then locked there; the first device,
      // which took the note back with that picture let go, deletes a tag it carries: the lock
      // meets its open edit and keeps the unlinked picture sealed inside alone, as the locking
      // device lists it, instead of the note waiting for that picture's locked version while
      // that version waits for the note.
      {"a lock that seals an unlinked picture meets an open edit where it was let go",
       {op(2, K::create, 9, 2), op(2, K::sync), op(2, K::deleteForever, 9),
        HistoryOp{K::sync, 0, 0, 0, 4, true}, op(0, K::attach, 9), op(1, K::sync), op(2, K::sync),
        HistoryOp{K::sync, 1, 0, 0, 8, true}, op(0, K::detach, 9), op(0, K::sync),
        op(0, K::lock, 9), op(1, K::restore, 9), op(2, K::sync), op(2, K::deleteTag, 0, 2),
        op(1, K::sync)}},
      // The same, the locking device taking the open edit into its lock, which keeps that
      // picture sealed but unlisted and so lets its row go there, and then editing the note: the
      // edit makes no row again for the picture it let go, a deleted one without a file that no
      // run could send nor let go.
      {"a locked note edited after its merge let an unlinked picture go",
       {op(1, K::create, 0, 2), op(1, K::lock, 0), op(2, K::create, 9, 2), op(2, K::sync),
        op(2, K::deleteForever, 9), HistoryOp{K::sync, 0, 0, 0, 4, true}, op(0, K::attach, 9),
        op(1, K::sync), op(2, K::sync), HistoryOp{K::sync, 1, 0, 0, 8, true},
        op(0, K::detach, 9), op(0, K::sync), op(0, K::lock, 9), op(1, K::restore, 9),
        op(1, K::sync), HistoryOp{K::sync, 0, 0, 0, 4, true}, op(0, K::edit, 9, 2)}},
      // A picture given to a note, the note locked and the picture's link removed on one device
      // while a second locks the note without it; the first, still holding the picture's row
      // with that removal of its own, takes the second's version, which no longer lists it: the
      // row goes there too, instead of going out listed with the note and coming back live on
      // the others, whose locked note does not name it.
      {"a picture unlinked in a locked note, the version taken over it not listing it",
       {op(0, K::create, 0, 1), op(2, K::create, 2, 2), op(2, K::ownPassword), op(2, K::sync),
        op(0, K::sync), op(0, K::edit, 2, 5), op(2, K::attach, 2, 0, 300),
        HistoryOp{K::writeDuring, 1, 0, 2, 4}, op(0, K::attach, 2), op(0, K::lock, 2),
        op(0, K::detach, 2), op(1, K::deleteTag, 0, 2), op(1, K::lock, 2),
        HistoryOp{K::sync, 0, 0, 0, 5, true}, op(0, K::editLine, 2, 0, 2), op(2, K::sync),
        op(1, K::sync), op(2, K::sync), op(2, K::deleteForever, 2), op(0, K::sync),
        op(2, K::sync), op(0, K::edit, 2, 1)}},
      // A note with a picture locked on one device while a new computer, which took it open,
      // gives it a second picture: the lock keeps the note and the open edit goes into a locked
      // copy with copies of both pictures, and the second picture's own version is removed
      // with it. A third device then deletes the note for good: no device holds a version of
      // the note that waits for that picture, which nobody would send again.
      {"a new computer's picture of a note locked elsewhere, the note then deleted for good",
       {op(1, K::create, 0, 3), op(1, K::attach, 0), op(1, K::sync), op(2, K::sync),
        op(2, K::lock, 0), op(3, K::newcomer), op(3, K::sync), op(3, K::attach, 0),
        op(3, K::sync), op(2, K::sync), op(0, K::sync), op(0, K::deleteForever, 0),
        op(1, K::sync)}},
      // A picture removed with its files on one device before a second locks its note: the
      // lock takes the removal and sends nothing of that picture. The second then deletes the
      // note for good while a third gives it a new picture: the note comes back locked with
      // the new picture alone, the first one gone on every device.
      {"a picture let go before its note was locked, a new one given after its deletion",
       {op(2, K::create, 1, 4), op(2, K::attach, 1), op(2, K::sync), op(1, K::sync),
        HistoryOp{K::detach, 2, 1, 0, 0, true}, op(2, K::sync), op(1, K::lock, 1),
        op(2, K::create, 14, 4), op(1, K::sync), op(0, K::sync), op(1, K::deleteForever, 1),
        op(1, K::writeDuring, 14, 5, 3), op(0, K::sync), op(0, K::attach, 1)}},
      // A device whose own notes password lost to the account's keeps a lock made elsewhere
      // waiting for that password; meanwhile the note is deleted for good and the device takes
      // the removal of its picture. Once the password is typed, the lock, older than the
      // deletion waiting beside it, is not taken after that removal: the picture does not come
      // back live and the note stays gone where it was deleted.
      {"a lock kept waiting for the account's password, the note deleted for good meanwhile",
       {op(1, K::create, 8, 0), op(1, K::lock, 8), op(2, K::ownPassword), op(0, K::create, 20, 3),
        op(0, K::attach, 20), op(1, K::closeNotes), op(0, K::sync), op(2, K::sync),
        op(1, K::sync), op(2, K::lock, 20), op(2, K::sync), op(1, K::sync), op(0, K::sync),
        op(0, K::deleteForever, 20), HistoryOp{K::sync, 0, 0, 0, 3, true}, op(1, K::sync)}},
      // A device sets a notes password of its own apart, then takes the account's, while the
      // others lock and give pictures, rename a tag and delete a note, answers lost and a run
      // cut. It holds an older version of a locked note beside a newer one waiting for the
      // password: the older one is passed over, instead of making a locked copy that the others
      // cannot open and hold for good.
      {"versions sealed under a password of its own, newer ones come meanwhile",
       {op(2, K::create, 0, 5), op(2, K::writeDuring, 0, 2, 6), op(1, K::sync),
        op(1, K::attach, 0), op(1, K::create, 2, 5), op(1, K::lock, 2), op(0, K::sync),
        op(0, K::ownPassword), op(2, K::attach, 0), HistoryOp{K::sync, 2, 0, 0, 7, true},
        op(1, K::sync), op(2, K::sync), op(2, K::renameTag, 0, 5, 4),
        HistoryOp{K::sync, 0, 0, 0, 5, true}, op(2, K::sync, 0, 0, 8),
        op(0, K::deleteForever, 0), op(1, K::sync), op(0, K::cutBlobs, 0, 0, 104992)}},
      // A note put in the trash on one device while another archives it: each place keeps its
      // version, as the merge's rules ask, which is not the text doubled.
      {"a note trashed on one device while archived on another",
       {op(2, K::create, 12, 5), op(2, K::sync), op(1, K::sync), op(2, K::trash, 12),
        op(1, K::archive, 12)}},
      // A picture given to a note on a device its lock had not reached, sealed into the lock as
      // that device syncs, then unlinked there while a third device unlocks the note: the texts
      // are one again, so one note stays, open, without the picture, instead of a locked copy
      // of the same text.
      {"picture given over a lock and removed again while the note is unlocked elsewhere",
       {op(2, K::create, 7, 3), op(1, K::ownPassword), op(2, K::sync), op(2, K::create, 17, 2),
        op(1, K::sync), op(2, K::sync), op(1, K::lock, 7), op(0, K::sync), op(1, K::sync),
        op(2, K::sync), op(0, K::attach, 7), op(0, K::lock, 17), op(0, K::sync),
        op(2, K::unlock, 7), HistoryOp{K::detach, 0, 7, 0, 0, true}}},
      // The same, the unlock sent first: the device whose locked edit unlinked the picture takes
      // the unlock, and its note goes open without it.
      {"picture given inside a lock and removed again while the note is unlocked elsewhere",
       {op(1, K::create, 0, 1), op(1, K::ownPassword), op(1, K::lock, 0), op(1, K::sync),
        op(0, K::sync), op(0, K::attach, 0), HistoryOp{K::detach, 0, 0, 0, 0, true},
        op(1, K::unlock, 0), op(1, K::sync), op(0, K::sync)}},
      // A picture removed with its files on one device, its removal taken by a second that then
      // locks the note, while a third, its run cut off before it heard, deletes the note's tag:
      // every device ends with the same locked note, each picture it links opening with its file.
      {"a picture let go with its files before its note was locked elsewhere, a tag deleted",
       {op(1, K::create, 11, 1), op(1, K::attach, 11), op(1, K::renameTag, 0, 1, 2),
        op(1, K::sync), op(0, K::sync), HistoryOp{K::detach, 0, 11, 0, 0, true},
        op(2, K::sync, 0, 0, 7), op(2, K::deleteTag, 0, 2), op(0, K::sync), op(1, K::sync),
        op(1, K::lock, 11), op(2, K::sync), op(1, K::sync)}},
      // A note given a picture on one device while its tag is renamed on another, then locked on
      // a third that never had the picture: one note remains, locked with the picture, instead
      // of a locked copy beside it that holds the same text.
      {"a note locked where its picture given elsewhere never came",
       {op(2, K::create, 20, 5), op(2, K::sync), op(1, K::sync), op(2, K::renameTag, 0, 5, 0),
        op(1, K::attach, 20), op(2, K::sync), HistoryOp{K::sync, 0, 0, 0, 4, true},
        op(0, K::lock, 20), op(1, K::sync, 0, 0, 5)}},
      // A tag renamed on one device while another renames it to another name in a run cut short
      // after its merge, then renames it once more to the first device's name: the copy that run
      // kept held another text then, and the later rename made the two alike.
      {"a tag renamed apart in a run cut short, then renamed alike",
       {op(1, K::create, 14, 0), op(1, K::sync), op(0, K::sync), op(0, K::renameTag, 0, 0, 2),
        op(2, K::sync), op(0, K::sync), op(2, K::renameTag, 0, 0, 5), op(2, K::sync, 0, 0, 4),
        op(2, K::renameTag, 0, 5, 2)}},
      // A picture given to a note while another device edits it: the edit wins and the picture
      // goes with the copy, its row let go beside the note on the first device, which then
      // locks the note. The lock seals that picture with the note, whose sealed content then
      // lists it, so it goes out whole over the service's removal, and the second device,
      // unlocking the note, finds its file instead of a missing attachment.
      {"a picture left to a copy and let go, sealed by a lock, the note unlocked elsewhere",
       {op(0, K::create, 0, 0), op(0, K::sync), op(1, K::sync), op(1, K::attach, 0),
        op(0, K::edit, 0, 3), op(1, K::sync), op(0, K::sync), op(1, K::sync), op(1, K::lock, 0),
        op(1, K::sync), op(0, K::sync), op(0, K::unlock, 0)}},
      // A note locked on one device while another pinned it, after a third kept its own version
      // (its tag deleted, or its last line edited) over the one that gave it a picture: the
      // picture's row lies on both sides but not in the version they share, and the lock takes
      // the pin as one note instead of a copy of the same text.
      {"a note locked here while pinned elsewhere, its picture apart from the shared version",
       {op(1, K::create, 8, 1), op(1, K::sync), op(2, K::sync), op(1, K::attach, 8),
        op(1, K::sync), op(2, K::deleteTag, 0, 1), op(0, K::sync, 0, 0, 5), op(2, K::sync),
        op(1, K::sync, 0, 0, 8), op(0, K::pin, 8, 0, 0, true), op(1, K::lock, 8)}},
      {"a note locked here while pinned elsewhere, its picture in a copy of an edit there",
       {op(1, K::create, 8, 1), op(1, K::sync), op(2, K::sync), op(1, K::attach, 8),
        op(1, K::sync), op(2, K::edit, 8, 2), op(0, K::sync), op(2, K::sync), op(1, K::sync),
        op(0, K::pin, 8, 0, 0, true), op(1, K::lock, 8)}},
      // Two devices set notes passwords of their own; the first to sync gives the account its
      // password. The other, its notes closed, deletes for good a note given a picture there,
      // then takes the account's password with its notes open: the picture, kept in a locked
      // note of its own in that very run, is sealed under the account's password, not its own.
      {"notes locked under two own passwords, one unlocked as it is deleted elsewhere",
       {op(0, K::create, 2, 1), op(1, K::create, 4, 5), op(0, K::ownPassword), op(1, K::attach, 4),
        op(1, K::ownPassword), op(1, K::sync), op(0, K::lock, 2), op(1, K::lock, 4),
        op(0, K::closeNotes), HistoryOp{K::sync, 0, 0, 0, 6, true}, op(0, K::sync, 0, 0, 6),
        op(1, K::unlock, 4), op(0, K::deleteForever, 4), HistoryOp{K::sync, 0, 0, 0, 4, true},
        op(1, K::sync, 0, 0, 5)}},
      // A picture given to a locked note on one device comes to another ahead of its note's
      // version, which then meets an edit there and goes into a locked copy: the note kept there
      // does not name that picture. Deleted for good there, the note is given a picture again on
      // the first device, whose trash kept it: every device ends with the same rows of it.
      {"a locked note's picture come ahead of a version set aside in a copy, then deleted for good",
       {op(0, K::create, 0, 4), op(0, K::lock, 0), op(0, K::sync), op(1, K::sync),
        op(1, K::attach, 0), op(1, K::sync), op(0, K::sync), op(0, K::attach, 0),
        op(1, K::detach, 0), op(0, K::sync, 0, 0, 7), op(1, K::sync), op(1, K::deleteForever, 0),
        op(0, K::sync), op(1, K::sync), op(0, K::sync), op(0, K::attach, 0)}},
  };
}

// Every found history played on the player's devices converges.
inline void expectFoundHistoriesConverge(HistoryPlayer& player) {
  for (const auto& [name, ops] : foundHistories()) {
    const std::optional<std::string> failure = player.play(ops);
    EXPECT_FALSE(failure) << name << ": " << failure.value_or("");
  }
}

// A picture too large to go inline whose upload, or download on another device, breaks off
// amid its bytes (in the handshake, the request, the answer) is finished by a later run: every
// device ends with its file.
inline void expectCutPictureTransfersFinished(HistoryPlayer& player) {
  using K = HistoryOp::Kind;
  const auto op = [](int device, K kind, int note = 0, int other = 0) {
    return HistoryOp{kind, device, note, 0, other, false};
  };
  for (const int bytes : {200, 3'000, 60'000, 200'000, 300'000}) {
    const std::vector<std::pair<const char*, std::vector<HistoryOp>>> cases = {
        {"upload",
         {op(0, K::create), op(0, K::attach, 0, HistoryOp::kLargeKiB), op(0, K::cutBlobs, 0, bytes),
          op(1, K::sync)}},
        {"download",
         {op(0, K::create), op(0, K::attach, 0, HistoryOp::kLargeKiB), op(0, K::sync),
          op(1, K::cutBlobs, 0, bytes), op(1, K::sync)}},
    };
    for (const auto& [name, ops] : cases) {
      const std::optional<std::string> failure = player.play(ops);
      EXPECT_FALSE(failure) << name << " cut after " << bytes << " bytes: " << failure.value_or("");
    }
  }
  // A picture that goes up in parts, cut amid its first part or its second: a later run
  // resumes the upload, and every device ends with the whole file.
  constexpr int kPart = HistoryOp::kPartKiB * 1024;
  for (const int bytes : {kPart / 2, kPart + 300'000}) {
    const std::vector<HistoryOp> ops = {op(0, K::create), op(0, K::attach, 0, HistoryOp::kMultipartKiB),
                                        op(0, K::cutBlobs, 0, bytes), op(1, K::sync),
                                        op(0, K::sync), op(1, K::cutBlobs, 0, bytes), op(2, K::sync)};
    const std::optional<std::string> failure = player.play(ops);
    EXPECT_FALSE(failure) << "parts cut after " << bytes << " bytes: " << failure.value_or("");
  }
}

// A device signs in again by the account's recovery words, its library as it was: one that
// lost its sign-in, one the account removed, and a new computer with its starter notes that
// joins by them. What it wrote before reaches every device, and it syncs on with the others.
inline void expectRecoveredDevicesSyncOn(HistoryPlayer& player) {
  using K = HistoryOp::Kind;
  using steps::op;
  const std::vector<HistoryOp> after = {
      op(1, K::create, 1, 2), op(1, K::pin, 0, 0, 0, true), op(1, K::recover), op(1, K::sync),
      op(0, K::sync),         op(0, K::editLine, 1, 0, 2),  op(0, K::sync),     op(1, K::sync)};
  const std::vector<std::pair<const char*, std::vector<HistoryOp>>> cases = {
      {"a synced device", {op(0, K::create, 0, 1), op(0, K::sync), op(1, K::sync)}},
      {"a removed device",
       {op(0, K::create, 0, 1), op(0, K::sync), op(1, K::sync), op(1, K::remove),
        op(1, K::edit, 0, 3)}},
      {"a new computer",
       {op(0, K::starters), op(1, K::starters), op(2, K::starters), op(1, K::join),
        op(0, K::editStarter, 0, 0, 1), op(0, K::create, 0, 1), op(0, K::sync),
        op(1, K::editStarter, 1, 0, 0)}},
      // More recoveries than the service lets one address begin in an hour.
      {"devices recovering again and again",
       {op(0, K::create, 0, 1), op(0, K::sync), op(1, K::recover), op(2, K::recover),
        op(1, K::recover), op(2, K::recover), op(1, K::recover), op(2, K::recover),
        op(1, K::recover), op(2, K::recover), op(1, K::recover), op(2, K::recover),
        op(0, K::sync)}},
  };
  for (const auto& [name, before] : cases) {
    std::vector<HistoryOp> ops = before;
    ops.insert(ops.end(), after.begin(), after.end());
    const std::optional<std::string> failure = player.play(ops);
    EXPECT_FALSE(failure) << name << ": " << failure.value_or("");
    ASSERT_TRUE(player.played().at(1)->canRecover()) << "these devices cannot recover";
  }
}

// A computer that never had the library joins by the recovery words with its starter notes
// alone, as the fourth device: it ends with every note, pin, tag, lock and picture the others
// hold, its untouched starter notes yield to the account's versions without a copy, and what
// it then writes reaches the others.
inline void expectNewComputersJoinWithEverything(HistoryPlayer& player) {
  using K = HistoryOp::Kind;
  using steps::op;
  // Notes with a nested tag and a pin within it, a global pin, pictures inline and through the
  // object store, a locked note with a picture, and an archived one.
  const std::vector<HistoryOp> library = {
      op(0, K::create, 0, 4),           op(0, K::attach, 0, 0, HistoryOp::kLargeKiB),
      op(0, K::pinInTag, 0, 0, 0, true), op(0, K::create, 1, 1),
      op(0, K::pin, 1, 0, 0, true),     op(0, K::create, 2, 2),
      op(0, K::lock, 2),                op(0, K::attach, 2),
      op(0, K::create, 3, 3),           op(0, K::archive, 3),
      op(0, K::sync)};
  const std::vector<HistoryOp> joining = {
      op(3, K::newcomer), op(3, K::sync),         op(3, K::editStarter, 1, 0, 1),
      op(3, K::editLine, 0, 0, 1), op(3, K::pin, 0, 0, 0, true), op(3, K::edit, 2, 5),
      op(3, K::sync),     op(1, K::sync),         op(1, K::editLine, 0, 0, 2),
      op(1, K::sync),     op(3, K::sync)};
  const std::vector<std::pair<const char*, std::vector<HistoryOp>>> before = {
      {"into an account without starter notes", {}},
      {"into an account whose starter notes were edited",
       {op(0, K::starters), op(1, K::starters), op(0, K::editStarter, 0, 0, 0),
        op(1, K::editStarter, 2, 0, 1), op(1, K::sync)}},
      {"while another device stays away with its edits",
       {op(0, K::starters), op(2, K::starters), op(2, K::editStarter, 0, 0, 1),
        op(2, K::stayAway, 0, 0, 30)}},
  };
  for (const auto& [name, first] : before) {
    std::vector<HistoryOp> ops = first;
    ops.insert(ops.end(), library.begin(), library.end());
    ops.insert(ops.end(), joining.begin(), joining.end());
    const std::optional<std::string> failure = player.play(ops);
    EXPECT_FALSE(failure) << name << ": " << failure.value_or("");
    ASSERT_EQ(player.played().size(), 4U) << "these devices cannot make a new computer";
  }
}

}  // namespace kivo::test
