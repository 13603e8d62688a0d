#pragma once

#include <QPointF>
#include <QSizeF>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "editor/editor_payloads.h"
#include "parser/note_metadata.h"

class QMenu;
class QWidget;

namespace kivo {

class QtEditorBridgeController;

// The heading, table and callout menus the page asks for, and wiki links to headings. Every menu
// is built for one request with each item's enabled and checked state set when it is built;
// a chosen item becomes an editor command carrying the request's menu id back to the page.
// Main thread only.
class BlockMenus {
 public:
  enum class Feature { tables, folding };
  std::set<Feature> features{Feature::tables, Feature::folding};
  std::weak_ptr<QtEditorBridgeController> editor;
  std::function<bool(const std::string& noteId)> isTrashed = [](const std::string&) {
    return false;
  };
  // Shows a built menu at the page's caret rectangle and takes it over.
  std::function<void(QMenu*, const CaretRect&)> popUp;
  // The alert sound of a copy that failed.
  std::function<void()> beep;

  void showHeadingMenu(const HeadingMenuRequest& request);
  void showTableMenu(const TableMenuRequest& request);
  void showCalloutMenu(const CalloutMenuRequest& request);
  // Puts the wiki link of the heading at the caret on the clipboard; beeps when it cannot.
  bool copyLinkToHere();

  // Whether the heading's section holds anything but white space.
  static bool canFold(std::string_view text, int level, int line,
                      const std::vector<HeadingRef>& headings);

 private:
  void show(QMenu* menu, const CaretRect& rect);
  bool editable() const;
};

// Where a block menu opens in a view of `viewSize`: under the caret rectangle, given in page
// units and scaled by the view's zoom, clamped so that the rectangle lies inside the view.
QPointF blockMenuLocation(const CaretRect& rect, QSizeF viewSize, double scale);
// Pops the menu up in `view` at the caret rectangle; the menu deletes itself once closed.
void popUpBlockMenu(QMenu* menu, QWidget* view, double scale, const CaretRect& rect);

}  // namespace kivo
