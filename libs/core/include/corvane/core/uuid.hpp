// Random UUID version 4 strings: the identifiers of assets, files, roots, shoots, operations and jobs.
#pragma once

#include <string>

namespace corvane::core {

// 36 characters, lower-case hexadecimal with hyphens.
std::string new_uuid_v4();

}  // namespace corvane::core
