#pragma once

#include <exception>
#include <string>

namespace kivo {

// The error's type as written in the code: "StoreError" for kivo::StoreError; other
// namespaces stay in the name.
std::string errorTypeName(const std::exception& error);

}  // namespace kivo
