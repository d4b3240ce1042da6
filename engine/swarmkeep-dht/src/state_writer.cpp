// The state file's writer thread.
#include "state_writer.hpp"

#include "swarmkeep/base/log.hpp"

namespace swarmkeep_dht::detail {

StateWriter::StateWriter(std::filesystem::path path) : m_path(std::move(path)), m_thread([this] { run(); }) {}

StateWriter::~StateWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

std::uint64_t StateWriter::submit(StateFile state) {
    std::uint64_t ticket;
    {
        std::lock_guard lock(m_mutex);
        m_pending = std::move(state);
        ticket = ++m_submitted;
    }
    m_wake.notify_one();
    return ticket;
}

std::optional<swarmkeep::base::Status> StateWriter::outcome(std::uint64_t ticket) const {
    std::lock_guard lock(m_mutex);
    if (m_written < ticket) {
        return std::nullopt;
    }
    return m_last;
}

void StateWriter::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_pending.has_value() || m_stopping; });
        if (!m_pending) {
            return;  // stopping with nothing left to write
        }
        StateFile state = std::move(*m_pending);
        m_pending.reset();
        const std::uint64_t ticket = m_submitted;
        lock.unlock();
        swarmkeep::base::Status written = write_state_file(m_path, state);
        if (!written) {
            swarmkeep::log::warn("swarmkeep_dht", "{}", written.error().chain());
        }
        lock.lock();
        m_last = std::move(written);
        m_written = ticket;
    }
}

}  // namespace swarmkeep_dht::detail
