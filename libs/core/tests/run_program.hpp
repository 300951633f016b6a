// Starting a helper program from tests and benchmarks, with an argument vector and never a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// What the program printed on standard output, or no value when it could not be started or did
// not exit with 0.
std::optional<std::string> run_program(const std::vector<std::string>& argv);

}  // namespace corvane::test
