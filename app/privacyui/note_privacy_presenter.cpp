#include "privacyui/note_privacy_presenter.h"

#include <QWidget>

#include "privacyui/password_sheet_view.h"

namespace kivo {

NotePrivacyPresenter::NotePrivacyPresenter(LibraryModel& library, QWidget* window)
    : QObject(window),
      window_(window),
      controller_(std::make_unique<NotePrivacyController>(library)) {
  setObjectName(QStringLiteral("NotePrivacyPresenter"));
  observation_ = controller_->observe([this](NotePrivacyController::Property property) {
    if (property == NotePrivacyController::Property::sheet) sync();
  });
}

NotePrivacyPresenter::~NotePrivacyPresenter() {
  observation_.cancel();
  delete view_.data();
  controller_.reset();
}

void NotePrivacyPresenter::sync() {
  const auto& sheet = controller_->sheet();
  if (view_ && view_->model() == sheet) return;
  if (view_) {
    // The dialog may be the one whose button led here: it goes once its event is over.
    view_->hide();
    view_->deleteLater();
    view_.clear();
  }
  if (!sheet) return;
  auto* view = new PasswordSheetView(sheet, window_);
  view->setWindowModality(Qt::WindowModal);
  view_ = view;
  view->show();
}

}  // namespace kivo
