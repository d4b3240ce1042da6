// A network namespace of the calling thread's own for one test, with all of
// 2001:db8::/32 routed to its loopback, so that a test can connect from many
// IPv6 /64s as remote clients would, without touching the host's network. The
// server and its threads, started after, live in it too, and so do programs
// the thread starts.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace webui_test {

class OwnNetwork {
public:
    OwnNetwork() {
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        m_ok = m_home >= 0 && ::unshare(CLONE_NEWNET) == 0 &&
               std::system("ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo") == 0;
    }
    ~OwnNetwork() {
        if (m_home >= 0) {
            ::setns(m_home, CLONE_NEWNET);
            ::close(m_home);
        }
    }
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;
    [[nodiscard]] bool ok() const { return m_ok; }
    // Assigns one of those addresses to the loopback, for a program that binds
    // to it without IPV6_FREEBIND (curl --interface).
    [[nodiscard]] bool assign(const std::string& address) const {
        return m_ok && std::system(("ip -6 addr add " + address + "/128 dev lo nodad").c_str()) == 0;
    }

private:
    int m_home = -1;
    bool m_ok = false;
};

}  // namespace webui_test
