#pragma once

#include <QAccessible>
#include <QModelIndex>

namespace kivo {

class SidebarView;

// Gives assistive technologies the sidebar as a tree: one tree item per row, a tag's child
// tags inside it while it is open, the "Tags" header as a heading. Installed before the
// sidebar's element is first asked for.
void installSidebarAccessibility();

// Tells assistive technologies about the row at `index` (focus, selection).
void announceSidebarRow(SidebarView& view, const QModelIndex& index, QAccessible::Event type);

}  // namespace kivo
