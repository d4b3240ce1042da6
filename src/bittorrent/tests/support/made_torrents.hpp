// .torrent files made in memory for tests: real SHA-1 piece hashes over given
// contents, 16 KiB pieces, optionally a web seed ("url-list"), so that data on
// disk can be checked against them and a web seed of the test can serve them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fw_test {

struct MadeFile {
    std::string path;  // relative, "/" between its names
    std::string data;
};

// One file, named `name`.
[[nodiscard]] std::vector<std::byte> single_file_torrent(const std::string& name, const std::string& data,
                                                         const std::string& web_seed = {});
// The files in a folder named `name`.
[[nodiscard]] std::vector<std::byte> folder_torrent(const std::string& name, const std::vector<MadeFile>& files,
                                                    const std::string& web_seed = {});

}  // namespace fw_test
