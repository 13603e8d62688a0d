#include "cloudsheets/cloud_sheet_presenter.h"

#include "common/modal_open.h"

namespace kivo {

using Property = CloudSyncController::Property;

CloudSheetPresenter::CloudSheetPresenter(CloudSyncController& controller, QWidget* window)
    : controller_(controller),
      alive_(controller.lifetime()),
      window_(window),
      hadWindow_(window != nullptr) {
  observation_ = controller_.observe([this](Property property) {
    switch (property) {
      case Property::recoveryOffer:
      case Property::recoveryPurpose:
      case Property::showsAccountChangedSheet:
        sync();
        break;
      default:
        break;
    }
  });
  sync();
}

CloudSheetPresenter::~CloudSheetPresenter() {
  observation_.cancel();
  delete recovery_.data();
  delete account_.data();
}

template <class Sheet>
void CloudSheetPresenter::keep(QPointer<Sheet>& sheet, bool wanted) {
  // A window that went takes its sheets along; none opens without it.
  if (wanted && hadWindow_ && !window_) wanted = false;
  if (wanted && !sheet) {
    sheet = new Sheet(controller_, window_);
    openModal(*sheet);
  } else if (!wanted && sheet) {
    // Later: the sheet may be in one of its own button's handlers.
    Sheet* going = sheet;
    sheet = nullptr;
    going->hide();
    going->deleteLater();
  }
}

void CloudSheetPresenter::sync() {
  const bool alive = !alive_.expired();
  keep(recovery_, alive && controller_.recoveryOffer() && controller_.recoveryPurpose());
  keep(account_, alive && controller_.showsAccountChangedSheet());
}

}  // namespace kivo
