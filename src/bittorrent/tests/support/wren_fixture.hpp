// The predecessor client's database as the import reads it, built by the tests:
// its torrent, magnet-link, resume-data and setting tables.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fw_test {

// Creates the file with the tables, then runs each statement; a failure fails the test.
void make_wrenfield(const std::filesystem::path& file, const std::vector<std::string>& statements);

// SQL literals.
std::string sql_text(std::string_view text);
std::string sql_blob(std::string_view bytes);

}  // namespace fw_test
