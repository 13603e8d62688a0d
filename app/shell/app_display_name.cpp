/*
 * Settles the name shown to the user in order of preference, so information that is missing, is
 * not an object, or holds a non-string or blank value ends at the fixed name for the identity.
 */
#include "shell/app_display_name.h"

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

}  // namespace kivo
