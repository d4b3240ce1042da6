// Test helpers: run an outside program with a time bound, and a temporary folder
// that removes itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include "temp_dir.hpp"

namespace swarmkeep_bencode::testing_support {

struct ProgramResult {
    int exit_code = -1;  // -1: killed or could not start
    std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) without a shell and waits at most `limit`;
// a program still running then is killed.
ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60));

// Whether a program of that name is on PATH.
bool have_program(const std::string& name);

using TempDir = fw_test::TempDir;

}  // namespace swarmkeep_bencode::testing_support
