#pragma once

#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "quickopen/quick_open_model.h"
#include "quickopen/quick_open_panel.h"

namespace kivo {

// Shows a quick-open model in the floating panel over the window the user came from, speaks
// its results, and on closing gives the keyboard back to the window and the widget that had it.
// The panel is made on the first showing and kept. Main thread only.
class QuickOpenController {
 public:
  QuickOpenController();
  ~QuickOpenController();
  QuickOpenController(const QuickOpenController&) = delete;
  QuickOpenController& operator=(const QuickOpenController&) = delete;

  QuickOpenPanel* panel() const noexcept { return panel_.get(); }
  const std::shared_ptr<QuickOpenModel>& model() const noexcept { return model_; }
  bool isShown() const { return model_ && panel_ && panel_->isVisible(); }
  int generation() const noexcept { return generation_; }

  // `model`'s onChoose is the owner's already. The panel shows no animation in any case, so
  // reduced motion asks nothing more of it.
  void present(std::shared_ptr<QuickOpenModel> model, QWidget* previousWindow);
  // Brings the panel forward and gives its field the keyboard.
  void show();
  void close(bool restoreFocus);

  // Centred on the anchor, its top one sixth of the anchor's height below the anchor's top,
  // kept inside `available` (flush with the right and bottom edges when it must give way).
  static QRect panelFrame(const std::optional<QRect>& anchor, const QRect& available);

  // What the results list last told assistive technologies.
  QString lastAnnouncement() const { return lastAnnouncement_; }
  bool hasPendingAnnouncement() const { return pendingAnnouncement_.isActive(); }

 private:
  void announce(const std::string& text);
  void scheduleAnnouncement(const std::string& text);
  void focusField();

  std::unique_ptr<QuickOpenPanel> panel_;
  std::shared_ptr<QuickOpenModel> model_;
  QPointer<QWidget> previousWindow_;
  QPointer<QWidget> previousResponder_;
  bool isDismissing_ = false;
  int generation_ = 0;
  QTimer pendingAnnouncement_;
  std::string pendingText_;
  QString lastAnnouncement_;
  std::shared_ptr<QuickOpenController*> self_ = std::make_shared<QuickOpenController*>(this);
};

}  // namespace kivo
