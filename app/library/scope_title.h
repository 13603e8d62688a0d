#pragma once

#include <string>
#include <vector>

#include "db/sidebar_scope.h"

namespace kivo {

// The display title and symbol of every scope, as the sidebar and the note list show them.
std::string scopeTitle(const SidebarScope& scope);
std::string scopeSystemImage(const SidebarScope& scope);
// The twelve fixed scopes, in the sidebar's order.
const std::vector<SidebarScope>& fixedSidebarScopes();

}  // namespace kivo
