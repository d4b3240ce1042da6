// Writes a persistent node's state file on a thread of its own, so that neither
// the disk nor fsync ever holds up the network threads. The newest snapshot wins:
// one handed over while another waits replaces it. Destroying the writer writes
// what is still waiting, then joins the thread; no completion ever crosses back
// into the runtime, so the writer may outlive it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dht/detail/state_file.hpp"

namespace swarmkeep_dht::detail {

class StateWriter {
public:
    explicit StateWriter(std::filesystem::path path);
    ~StateWriter();
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

    // Hands over a snapshot; returns its ticket.
    std::uint64_t submit(StateFile state);
    // The outcome of the write that covered the ticket, once it is done.
    [[nodiscard]] std::optional<swarmkeep::base::Status> outcome(std::uint64_t ticket) const;

private:
    void run();

    std::filesystem::path m_path;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<StateFile> m_pending;
    std::uint64_t m_submitted = 0;
    std::uint64_t m_written = 0;
    swarmkeep::base::Status m_last{};
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace swarmkeep_dht::detail
