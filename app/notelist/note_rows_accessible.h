#pragma once

#include <QListView>
#include <QString>
#include <functional>
#include <string>

namespace kivo {

class NoteListModel;

// Gives assistive technologies one element per note row, named by the row's spoken label,
// valued by its excerpt, and offering the row's actions by their spoken names. `perform` runs
// an action on a note and answers whether it was carried out.
void installNoteRowsAccessibility(
    QListView& list, NoteListModel& rows,
    std::function<bool(const std::string& noteId, const QString& action)> perform);

}  // namespace kivo
