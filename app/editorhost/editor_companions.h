/*
 * Gathers the attachment, block menu, headings and note store headers behind one include and
 * forward-declares the menu and bridge controller classes.
 */
#pragma once

#include <QRect>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "editor/editor_payloads.h"
#include "editorhost/attachment_controller.h"
#include "editorhost/block_menus.h"
#include "editorhost/headings_cache.h"
#include "store/note_store.h"

class QMenu;

namespace kivo {

class QtEditorBridgeController;

}  // namespace kivo
