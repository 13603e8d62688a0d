/*
 * Delivers the answer once, emptying the callback first so that re-entry does nothing.
 */
#include "linkui/link_panel_model.h"

namespace kivo {

void LinkPanelModel::finish(const Result& result) {
  if (!onFinish) return;
  auto answer = std::exchange(onFinish, nullptr);
  answer(result);
  if (dismiss) dismiss();
}

}  // namespace kivo
