// Least recently used closing of data files.
#include "storage/filesystem/file_pool.hpp"

#include <sys/resource.h>
#include <algorithm>

#include "storage/filesystem/opened_file.hpp"

namespace swarmkeep::storage::filesystem {

FilePool::FilePool(std::size_t limit) : m_limit(std::max<std::size_t>(limit, 1)) {}

std::size_t FilePool::limit_for(std::size_t descriptor_limit) noexcept {
    return std::clamp<std::size_t>(descriptor_limit / 4, 8, 512);
}

const std::shared_ptr<FilePool>& FilePool::process() {
    static const std::shared_ptr<FilePool> pool = [] {
        rlimit limit{};
        std::size_t soft = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            soft = static_cast<std::size_t>(limit.rlim_cur);
        }
        return std::make_shared<FilePool>(limit_for(soft));
    }();
    return pool;
}

std::size_t FilePool::open_count() const {
    const std::lock_guard lock(m_mutex);
    return m_recent.size();
}

bool FilePool::full() const {
    const std::lock_guard lock(m_mutex);
    return m_recent.size() >= m_limit;
}

void FilePool::opened(opened_file::OpenedFile* file) {
    ReleasedDescriptors released;  // closed after the lock, as it is declared first
    const std::lock_guard lock(m_mutex);
    if (const auto it = m_where.find(file); it != m_where.end()) {
        m_recent.splice(m_recent.begin(), m_recent, it->second);
    } else {
        m_recent.push_front(file);
        m_where.emplace(file, m_recent.begin());
    }
    shrink_to(m_limit, file, released);
}

void FilePool::used(opened_file::OpenedFile* file) {
    const std::lock_guard lock(m_mutex);
    if (const auto it = m_where.find(file); it != m_where.end() && it->second != m_recent.begin()) {
        m_recent.splice(m_recent.begin(), m_recent, it->second);
    }
}

void FilePool::closed(opened_file::OpenedFile* file) {
    const std::lock_guard lock(m_mutex);
    if (const auto it = m_where.find(file); it != m_where.end()) {
        m_recent.erase(it->second);
        m_where.erase(it);
    }
}

void FilePool::moved(opened_file::OpenedFile* from, opened_file::OpenedFile* to) {
    const std::lock_guard lock(m_mutex);
    if (const auto it = m_where.find(from); it != m_where.end()) {
        const auto place = it->second;
        *place = to;
        m_where.erase(it);
        m_where.emplace(to, place);
    }
}

bool FilePool::close_one_idle(const opened_file::OpenedFile* except) {
    ReleasedDescriptors released;  // closed before the caller opens again
    const std::lock_guard lock(m_mutex);
    const std::size_t before = m_recent.size();
    if (before == 0) {
        return false;
    }
    shrink_to(before - 1, except, released);
    return m_recent.size() < before;
}

bool FilePool::close_if_idle(opened_file::OpenedFile* file) {
    ReleasedDescriptors released;
    const std::lock_guard lock(m_mutex);
    const auto it = m_where.find(file);
    if (it == m_where.end()) {
        return true;
    }
    if (!file->close_if_idle(released)) {
        return false;
    }
    m_recent.erase(it->second);
    m_where.erase(it);
    return true;
}

void FilePool::shrink_to(std::size_t keep, const opened_file::OpenedFile* except, ReleasedDescriptors& released) {
    // A file in use (its lock held) is passed over: it is closed once it is idle
    // and the pool is over its limit again. So the limit may be exceeded for a while
    // by as many files as are in use at once.
    auto it = m_recent.end();
    while (m_recent.size() > keep && it != m_recent.begin()) {
        --it;
        opened_file::OpenedFile* candidate = *it;
        if (candidate == except || !candidate->close_if_idle(released)) {
            continue;
        }
        m_where.erase(candidate);
        it = m_recent.erase(it);
    }
}

}  // namespace swarmkeep::storage::filesystem
