// Reading and atomically writing the DHT state file.
#include "swarmkeep/dht/detail/state_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <boost/json.hpp>

namespace swarmkeep_dht::detail {

namespace json = boost::json;
using swarmkeep::base::Error;
using swarmkeep::base::fail;
using swarmkeep::base::Result;
using swarmkeep::base::Status;

namespace {

Result<SocketAddr> addr_member(const json::value& v, std::string_view what) {
    const json::string* s = v.if_string();
    if (s == nullptr) {
        return fail(fmt::format("{} is not a string", what));
    }
    auto addr = SocketAddr::parse(std::string_view(s->data(), s->size()));
    if (!addr) {
        return fail(fmt::format("{} is not a socket address: {}", what, std::string_view(s->data(), s->size())));
    }
    return *addr;
}

Result<NodeId> id_member(const json::value& v, std::string_view what) {
    const json::string* s = v.if_string();
    if (s == nullptr) {
        return fail(fmt::format("{} is not a string", what));
    }
    auto id = NodeId::from_hex(std::string_view(s->data(), s->size()));
    if (!id) {
        return fail(fmt::format("{} is not 40 hexadecimal digits", what));
    }
    return *id;
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(Error::last_system());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<StateFile> parse_state(std::string_view text) {
    boost::system::error_code ec;
    json::value doc = json::parse(text, ec);
    if (ec) {
        return fail(fmt::format("not JSON: {}", ec.message()));
    }
    const json::object* obj = doc.if_object();
    if (obj == nullptr) {
        return fail("not a JSON object");
    }
    StateFile state;
    if (const json::value* addr = obj->if_contains("addr")) {
        auto a = addr_member(*addr, "\"addr\"");
        if (!a) {
            return fail(a.error());
        }
        state.addr = *a;
    }
    if (const json::value* id = obj->if_contains("id")) {
        auto i = id_member(*id, "\"id\"");
        if (!i) {
            return fail(i.error());
        }
        state.id = *i;
    }
    if (const json::value* nodes = obj->if_contains("nodes")) {
        const json::array* list = nodes->if_array();
        if (list == nullptr) {
            return fail("\"nodes\" is not an array");
        }
        for (std::size_t i = 0; i < list->size(); ++i) {
            const json::object* node = (*list)[i].if_object();
            const std::string where = fmt::format("node {}", i);
            if (node == nullptr || !node->contains("id") || !node->contains("addr")) {
                return fail(where + " is not an object with \"id\" and \"addr\"");
            }
            auto id = id_member(node->at("id"), where + " \"id\"");
            if (!id) {
                return fail(id.error());
            }
            auto addr = addr_member(node->at("addr"), where + " \"addr\"");
            if (!addr) {
                return fail(addr.error());
            }
            state.nodes.push_back(NodeInfo{*id, *addr});
        }
    }
    return state;
}

std::string serialize_state(const StateFile& state) {
    json::object obj;
    if (state.addr) {
        obj["addr"] = state.addr->to_string();
    }
    if (state.id) {
        obj["id"] = state.id->to_hex();
    }
    json::array nodes;
    for (const NodeInfo& n : state.nodes) {
        nodes.push_back(json::object{{"id", n.id.to_hex()}, {"addr", n.addr.to_string()}});
    }
    obj["nodes"] = std::move(nodes);
    return json::serialize(obj);
}

Result<std::optional<StateFile>> read_state_file(const std::filesystem::path& path) {
    const auto context = [&](Error cause) {
        return fail(Error(fmt::format("error reading DHT state file {}", path.string()), std::move(cause)));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::optional<StateFile>{};
        }
        return context(Error::last_system());
    }
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Error err = Error::last_system();
            ::close(fd);
            return context(std::move(err));
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto state = parse_state(text);
    if (!state) {
        return fail(Error(fmt::format("invalid DHT state file {}", path.string()), state.error()));
    }
    return std::optional<StateFile>(std::move(*state));
}

Status write_state_file(const std::filesystem::path& path, const StateFile& state) {
    const auto context = [&](Error cause) {
        return fail(Error(fmt::format("error writing DHT state file {}", path.string()), std::move(cause)));
    };
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            return context(Error::system(ec));
        }
    }
    // A unique name per write, so two writers never share one temporary file.
    std::filesystem::path tmp = path;
    tmp += fmt::format(".tmp-{:08x}", std::random_device{}());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return context(Error::last_system());
    }
    const std::string text = serialize_state(state);
    Status written = write_all(fd, text);
    if (written && ::fsync(fd) != 0) {
        written = fail(Error::last_system());
    }
    if (::close(fd) != 0 && written) {
        written = fail(Error::last_system());
    }
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) {
        written = fail(Error::last_system());
    }
    if (!written) {
        std::filesystem::remove(tmp, ec);
        return context(written.error());
    }
    return {};
}

Result<std::filesystem::path> default_state_file() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
        return std::filesystem::path(data) / "swarmkeep" / "dht.json";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".local" / "share" / "swarmkeep" / "dht.json";
    }
    return fail("cannot find a folder for the DHT state file: neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace swarmkeep_dht::detail
