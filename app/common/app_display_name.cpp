#include "common/app_display_name.h"

namespace kivo {

std::string appDisplayName(const std::optional<nlohmann::json>& information, AppIdentity identity) {
  if (information && information->is_object()) {
    const auto found = information->find(kDisplayNameInformationKey);
    if (found != information->end() && found->is_string()) {
      const std::string& name = found->get_ref<const std::string&>();
      if (name.find_first_not_of(" \t") != std::string::npos) return name;
    }
  }
  return identity == AppIdentity::dev ? "Kivo Notes Dev" : "Kivo Notes";
}

std::string appDisplayName() {
  return appDisplayName(ResourceBundle::main().information(), AppIdentity::current());
}

std::string appWindowTitle(std::string_view shown) {
  const std::string name = appDisplayName();
  if (shown.empty()) return name;
  // Ending with the name, the title is left as it is by the desktop, which appends the name to
  // any other.
  return std::string(shown) + " \u2014 " + name;
}

}  // namespace kivo
