// Helpers of the storage and persistence tests: a temporary folder that removes
// itself, random bytes, whole files, and running a coroutine to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include "temp_dir.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace storage_test {

using TempDir = fw_test::TempDir;

// Deterministic pseudo-random bytes for the seed.
std::vector<std::byte> random_bytes(std::size_t n, std::uint32_t seed);

void write_file(const std::filesystem::path& path, const std::vector<std::byte>& bytes);
void write_text(const std::filesystem::path& path, const std::string& text);
std::vector<std::byte> read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);

// Runs the coroutine on a fresh single-threaded io_context until it and everything
// it started (flusher tasks included) have ended, and returns its result.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

}  // namespace storage_test
