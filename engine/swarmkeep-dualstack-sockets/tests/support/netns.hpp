// Network namespaces made by a test, for traffic that must not leave the test: the
// namespace gets a unique name (after FW_NETNS_PREFIX when that is set), is deleted
// when the object goes, and runs test bodies in a child process that has entered it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_netns {

// Empty when namespaces can be made here, else why not (not root, no `ip`, refused).
std::string unavailable_reason();

class Namespace {
public:
    Namespace();
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    // Whether `ip netns add` succeeded.
    [[nodiscard]] bool ok() const noexcept { return m_ok; }
    [[nodiscard]] const std::string& name() const noexcept { return m_name; }

    // Runs `ip -n NAME args...`; true when it exits 0.
    bool ip(const std::vector<std::string>& args) const;

    // Runs body in a forked child inside the namespace; body's return value is the
    // child's exit code. Returns "" when the child exited 0, else what happened. The
    // child is killed once limit has passed.
    std::string run(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(60)) const;

private:
    std::string m_name;
    bool m_ok = false;
};

}  // namespace test_netns
