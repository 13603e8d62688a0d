#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include "history/note_history_sheet.h"

namespace kivo::test {

// Answers the history sheet's next confirmation alert with the button of that title.
inline void answerReplaceAlert(const QString& button) {
  QTimer::singleShot(0, [button] {
    auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), NoteHistorySheet::confirmText);
    for (QAbstractButton* b : alert->buttons())
      if (b->text() == button) b->click();
  });
}

}  // namespace kivo::test
