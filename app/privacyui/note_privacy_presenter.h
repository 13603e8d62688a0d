#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "db/observation_token.h"
#include "privacyui/note_privacy_controller.h"
#include "privacyui/password_sheet_view.h"

class QWidget;

namespace kivo {

class LibraryModel;

// A main window's privacy controller together with what shows its sheet: the sheet model the
// controller holds appears as a window-modal dialog over the window and goes with it. A child
// of the window, so both end with it.
class NotePrivacyPresenter final : public QObject {
  Q_OBJECT
 public:
  NotePrivacyPresenter(LibraryModel& library, QWidget* window);
  ~NotePrivacyPresenter() override;

  NotePrivacyController& controller() noexcept { return *controller_; }
  PasswordSheetView* sheetView() const { return view_.data(); }

 private:
  void sync();

  QWidget* window_;
  std::unique_ptr<NotePrivacyController> controller_;
  QPointer<PasswordSheetView> view_;
  ObservationToken observation_;
};

}  // namespace kivo
