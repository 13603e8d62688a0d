#pragma once

#include <string>
#include <vector>

#include "server/routes/service_request.h"

namespace kivo {

struct SignInPage {
  std::string path;
  ServiceAnswer answer;
};

// The sign-in page and what it loads: the page at "/auth", its script and its style sheet, all
// of the server's own (no outside fonts, scripts or frames; the Content-Security-Policy allows
// nothing else), never cached.
std::vector<SignInPage> signInPages();

}  // namespace kivo
