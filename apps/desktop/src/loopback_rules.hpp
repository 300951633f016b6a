// What the request rules of the loopback host need beyond the public ones.
#pragma once

#include <string>

#include "corvane/desktop/loopback_host.hpp"

namespace corvane::desktop {

// Compares without stopping at the first difference, so the time taken says nothing of the token.
bool same_secret(const std::string& given, const std::string& token);

}  // namespace corvane::desktop
