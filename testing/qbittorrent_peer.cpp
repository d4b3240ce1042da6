/*
 * Runs qbittorrent-nox as a real BitTorrent peer for tests and steers it through its Web API on
 * 127.0.0.1. Starting writes a configuration into a fresh temporary folder, forks the program and
 * polls its log until it names the TCP port it listens on. Each later request opens its own
 * connection through one small blocking HTTP client, and answers come back as JSON rows or as
 * error text. The process id is shared state: whichever call reaps the child sets it to -1, and
 * the folder is removed only after the process is gone. The helpers at the end wait on a progress
 * counter, make repeatable test data and compare the downloaded files with the originals.
 */
#include "qbittorrent_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <system_error>
#include <thread>

#include <openssl/evp.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "free_port.hpp"

extern char** environ;

namespace fw_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Walks the PATH entries in order, so the first executable match wins as it would in a shell.
// Without PATH it looks in /usr/bin and /bin.
std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        // A missing colon gives npos, which min turns into the end of the string. The last entry
        // is then handled like the others, and pos = end + 1 steps past the size and ends the
        // loop.
        const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(pos, end - pos)) / name;
        // An empty entry, as in "/usr/bin::/bin", has end equal to pos and is skipped rather than
        // read as the current folder.
        if (end > pos && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// A file that cannot be opened reads as an empty string. v1_info_hash then rejects it, while
// diagnostics simply has less to show.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps letters, digits and - _ . ~ and writes every other byte as % and two hex digits, so "a
// b|c" becomes "a%20b%7Cc".
std::string url_encode(const std::string& s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        // A char may be negative for bytes from 0x80 up, which isalnum does not accept and which
        // would index hex out of range after the shift.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) {
            body += '&';
        }
        body += url_encode(name) + "=" + url_encode(value);
    }
    return body;
}

// The answer as http hands it on: the body has its chunk framing removed already and, where a
// Content-Length was given, is exactly that long.
struct HttpReply {
    int status = 0;
    std::string body;
};

// Sends everything or returns false. The deadline is a point in time, not a time per call, so many
// small partial sends cannot stretch it.
bool send_all(int fd, const std::string& data, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        // Without MSG_NOSIGNAL, a server that has closed the connection would raise SIGPIPE and
        // end the whole test program. The call may take only part of the data, so the loop goes on
        // from sent.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Decodes a chunked body; none when it is cut short.
std::optional<std::string> dechunk(const std::string& raw) {
    // Traced on "4\r\nWiki\r\n0\r\n\r\n": the first size line ends at 1 and gives 4, bytes 3 to 6
    // are copied, and pos becomes 1 + 2 + 4 + 2 = 9, where the closing "0" stands.
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) {
            return std::nullopt;
        }
        // The size is hexadecimal, and strtoul stops at the first other character, so a chunk
        // extension after a semicolon is ignored: "1a;x" is 26.
        const std::size_t size = std::strtoul(raw.substr(pos, eol - pos).c_str(), nullptr, 16);
        if (size == 0) {
            return out;
        }
        if (eol + 2 + size > raw.size()) {
            return std::nullopt;
        }
        out.append(raw, eol + 2, size);
        // The last 2 steps over the line break that follows the chunk's data and does not count in
        // its size.
        pos = eol + 2 + size + 2;
    }
}

// Header names may come in any case. http lowers the head once and can then search it for
// lowercase names.
std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// One request on a connection of its own, at most 30 seconds in all.
std::expected<HttpReply, std::string> http(std::uint16_t port, const std::string& method, const std::string& path,
                                           const std::string& content_type, const std::string& body) {
    // Sending and receiving draw on this one deadline, so a slow send leaves less time for the
    // answer.
    const auto deadline = Clock::now() + 30s;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The text is taken before close, which may itself change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        return std::unexpected("connect: " + why);
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!content_type.empty()) {
        request += "Content-Type: " + content_type + "\r\n";
    }
    request += "\r\n" + body;
    if (!send_all(fd, request, deadline)) {
        ::close(fd);
        return std::unexpected("sending the request failed");
    }
    std::string raw;
    std::optional<std::size_t> head_end;
    std::optional<std::size_t> content_length;
    bool chunked = false;
    int status = 0;
    std::array<char, 65536> buf{};
    for (;;) {
        // With a known length the answer is complete as soon as the bytes are there, without
        // waiting for the server to close.
        if (head_end && content_length && raw.size() >= *head_end + *content_length) {
            break;
        }
        // The search starts two bytes before the body, so the head's own last line break can serve
        // as the one before "0". That way an empty chunked body, which starts with "0" at once, is
        // recognised too.
        if (head_end && chunked && raw.find("\r\n0\r\n", *head_end - 2) != std::string::npos &&
            raw.ends_with("\r\n\r\n")) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            ::close(fd);
            return std::unexpected("no complete answer within 30 s");
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            ::close(fd);
            return std::unexpected(std::string("recv: ") + std::strerror(errno));
        }
        // The server closed the connection. For a body with neither length nor chunks this is its
        // normal end; the checks after the loop find an answer that was cut short.
        if (n == 0) {
            break;
        }
        raw.append(buf.data(), static_cast<std::size_t>(n));
        if (!head_end) {
            // Searched from the start of raw each time, since the blank line may be split between
            // two reads.
            const std::size_t at = raw.find("\r\n\r\n");
            if (at == std::string::npos) {
                continue;
            }
            head_end = at + 4;
            const std::string head = lower(raw.substr(0, at));
            if (head.size() < 12 || !head.starts_with("http/1.")) {
                ::close(fd);
                return std::unexpected("not an HTTP answer");
            }
            // "http/1.1 " is 9 characters, so the status digits start at offset 9. The size check
            // above makes sure that three characters follow.
            status = std::atoi(head.c_str() + 9);
            // The pattern starts with a line break so that it matches only at the start of a
            // header line. It is 17 characters long, and strtoull skips the space after the colon.
            if (const auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
                content_length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
            }
            chunked = head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
        }
    }
    ::close(fd);
    if (!head_end) {
        return std::unexpected("the answer ended inside its head");
    }
    HttpReply reply;
    reply.status = status;
    reply.body = raw.substr(*head_end);
    // A Content-Length goes before chunked decoding. Bytes beyond the stated length are dropped by
    // the resize, and fewer are an error.
    if (content_length) {
        if (reply.body.size() < *content_length) {
            return std::unexpected("the answer's body was cut short");
        }
        reply.body.resize(*content_length);
    } else if (chunked) {
        auto decoded = dechunk(reply.body);
        if (!decoded) {
            return std::unexpected("the answer's chunked body was cut short");
        }
        reply.body = std::move(*decoded);
    }
    return reply;
}

// The end of the bencoded value that starts at pos; none when it is malformed.
std::optional<std::size_t> skip_bencoded(const std::string& b, std::size_t pos, int depth = 0) {
    // The depth limit keeps a deeply nested file from using up the stack. It also makes every
    // position past the end a malformed value.
    if (pos >= b.size() || depth > 64) {
        return std::nullopt;
    }
    const char c = b[pos];
    if (c == 'i') {
        const std::size_t e = b.find('e', pos);
        return e == std::string::npos ? std::nullopt : std::optional<std::size_t>(e + 1);
    }
    // A dictionary is walked like a list, because its keys are themselves bencoded strings.
    // Whether keys and values come in pairs is not checked here.
    if (c == 'l' || c == 'd') {
        ++pos;
        while (pos < b.size() && b[pos] != 'e') {
            const auto next = skip_bencoded(b, pos, depth + 1);
            if (!next) {
                return std::nullopt;
            }
            pos = *next;
        }
        // The loop also stops at the end of the data. Only a position still inside it means that
        // the closing "e" was found, and the result lies one past it.
        return pos < b.size() ? std::optional<std::size_t>(pos + 1) : std::nullopt;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
        const std::size_t colon = b.find(':', pos);
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        // For "4:info" at position 10 the colon is at 11 and the length is 4, so the value ends at
        // 11 + 1 + 4 = 16.
        const std::size_t len = std::strtoull(b.c_str() + pos, nullptr, 10);
        if (colon + 1 + len > b.size()) {
            return std::nullopt;
        }
        return colon + 1 + len;
    }
    return std::nullopt;
}

// The SHA-1 of the top-level dictionary's "info" value, in lowercase hex.
std::optional<std::string> v1_info_hash(const std::string& torrent) {
    if (torrent.empty() || torrent[0] != 'd') {
        return std::nullopt;
    }
    // Steps through the top level one key and value at a time. An "info" key inside a nested
    // dictionary, or the same bytes inside a string, is passed over with the value around it.
    std::size_t pos = 1;
    while (pos < torrent.size() && torrent[pos] != 'e') {
        const auto key_end = skip_bencoded(torrent, pos);
        if (!key_end) {
            return std::nullopt;
        }
        // The key is compared with its length prefix, so the whole key must be "info" and not just
        // begin with it.
        const bool is_info = torrent.compare(pos, *key_end - pos, "4:info") == 0;
        const auto value_end = skip_bencoded(torrent, *key_end);
        if (!value_end) {
            return std::nullopt;
        }
        if (is_info) {
            std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
            unsigned int md_len = 0;
            // Hashes the value's bytes just as they stand in the file. Parsing and encoding them
            // again could change a byte and with it the hash.
            if (EVP_Digest(torrent.data() + *key_end, *value_end - *key_end, md.data(), &md_len, EVP_sha1(), nullptr) !=
                1) {
                return std::nullopt;
            }
            static constexpr char hex[] = "0123456789abcdef";
            std::string out;
            for (unsigned int i = 0; i < md_len; ++i) {
                out += hex[md[i] >> 4];
                out += hex[md[i] & 15];
            }
            return out;
        }
        pos = *value_end;
    }
    return std::nullopt;
}

// Boost.JSON stores an integer as int64 when it fits, and as uint64 only above that range, so both
// must be handled. A missing field, a negative number or another type reads as 0.
std::uint64_t to_u64(const json::value* v) {
    if (v == nullptr) {
        return 0;
    }
    if (v->is_uint64()) {
        return v->get_uint64();
    }
    if (v->is_int64()) {
        return v->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->get_int64());
    }
    if (v->is_double()) {
        return v->get_double() < 0 ? 0 : static_cast<std::uint64_t>(v->get_double());
    }
    return 0;
}

// A progress written as plain 1 is parsed as an integer. Without the integer cases it would read
// as 0, and a finished torrent would never look complete.
double to_double(const json::value* v) {
    if (v == nullptr) {
        return 0;
    }
    if (v->is_double()) {
        return v->get_double();
    }
    if (v->is_int64()) {
        return static_cast<double>(v->get_int64());
    }
    if (v->is_uint64()) {
        return static_cast<double>(v->get_uint64());
    }
    return 0;
}

// The ports of "Successfully listening on IP. IP: "127.0.0.1". Port: "TCP/N"" and
// its "UTP/N" twin in log/main's messages.
std::optional<std::uint16_t> listening_port(const std::string& log, const std::string& kind) {
    // The log is searched as raw JSON, without parsing, so the quote inside the message still has
    // its backslash. The needle for TCP is therefore Port: \"TCP/ with that backslash.
    const std::string needle = "Port: \\\"" + kind + "/";
    const std::size_t at = log.find(needle);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // strtoul stops at the backslash after the digits. Zero, which also stands for no digits at
    // all, and numbers above 65535 are turned down.
    const unsigned long port = std::strtoul(log.c_str() + at + needle.size(), nullptr, 10);
    if (port == 0 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

std::string config_text(const QbittorrentOptions& o, std::uint16_t web_port, const fs::path& downloads) {
    using P = QbittorrentOptions::Protocol;
    using E = QbittorrentOptions::Encryption;
    // Any protocol other than utp or tcp enables both. The encryption number below is 1 for
    // required, 0 for allowed and 2 for the remaining choice.
    const char* protocol = o.protocol == P::utp ? "UTP" : o.protocol == P::tcp ? "TCP" : "Both";
    const int encryption = o.encryption == E::required ? 1 : o.encryption == E::allowed ? 0 : 2;
    // Port 0: libtorrent binds TCP where the kernel says and uTP on the same number.
    // Bound to lo, its outgoing connections stay on loopback too. Without
    // MultiConnectionsPerIp it bans 127.0.0.1 once a second connection from it comes.
    return std::string("[LegalNotice]\nAccepted=true\n\n[BitTorrent]\n") +
           "Session\\Port=0\nSession\\UseRandomPort=false\nSession\\Interface=lo\nSession\\InterfaceName=lo\n"
           "Session\\InterfaceAddress=127.0.0.1\nSession\\BTProtocol=" +
           protocol + "\nSession\\Encryption=" + std::to_string(encryption) +
           "\nSession\\MultiConnectionsPerIp=true\nSession\\DHTEnabled=false\nSession\\LSDEnabled=false\n"
           "Session\\PeXEnabled=false\nSession\\QueueingSystemEnabled=false\nSession\\AnonymousMode=false\n"
           "Session\\AddTorrentPaused=false\nSession\\DisableAutoTMMByDefault=true\n" +
           (o.refresh_interval_ms > 0 ? "Session\\RefreshInterval=" + std::to_string(o.refresh_interval_ms) + "\n"
                                      : std::string()) +
           "Session\\DefaultSavePath=" + downloads.string() +
           "\n\n[Network]\nPortForwardingEnabled=false\n\n[Preferences]\n"
           "Connection\\UPnP=false\nConnection\\ResolvePeerCountries=false\nGeneral\\UseRandomPort=false\n"
           "WebUI\\Enabled=true\nWebUI\\Address=127.0.0.1\nWebUI\\Port=" +
           std::to_string(web_port) +
           "\nWebUI\\UPnP=false\nWebUI\\LocalHostAuth=false\nWebUI\\CSRFProtection=false\n"
           "WebUI\\HostHeaderValidation=false\nWebUI\\ClickjackingProtection=false\n";
}

// Starts the program with its output in log, as a child that the kernel kills
// should the thread that started it end first (a test that crashes leaves no
// peer behind). -1 when it cannot be started.
pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& home, const fs::path& log) {
    // The environment and the arguments are put together before fork. In a program with threads,
    // another thread may hold the allocator's lock at that moment, and the child could then hang
    // on its first allocation.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v(*e);
        // The inherited values are left out, not just followed by new ones, so that no name
        // appears twice in the child's environment.
        if (!v.starts_with("HOME=") && !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("XDG_DATA_HOME=") &&
            !v.starts_with("XDG_CACHE_HOME=")) {
            env_text.emplace_back(v);
        }
    }
    // Nothing of the test machine's own profile is read or written.
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("XDG_CONFIG_HOME=" + (home / "xdg-config").string());
    env_text.push_back("XDG_DATA_HOME=" + (home / "xdg-data").string());
    env_text.push_back("XDG_CACHE_HOME=" + (home / "xdg-cache").string());
    // The pointers are taken only after the last push_back. A growing vector moves its strings,
    // and earlier pointers would then dangle.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // O_CLOEXEC closes this descriptor at exec, but the copies that dup2 makes as 1 and 2 do not
    // inherit the flag, so the program keeps its output. O_APPEND keeps the text already in the
    // log.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        return -1;
    }
    // Noted before fork so that the child can tell whether its parent is still the same process.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, the death signal would never come. The
        // child has a new parent by then, and it leaves by itself.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Reading standard input gives end of file at once, so the program cannot wait for or take
        // the test's own input.
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    // A failed fork gives -1 here. A failed exec does not show in this value: the child exits with
    // 127, and wait_up notices that through running.
    return pid;
}

}  // namespace

// True for states in which progress says nothing final yet, such as a recheck or a magnet link
// still fetching its metadata. complete and downloading both rule these out first.
bool QbittorrentTorrent::checking() const {
    return state.starts_with("checking") || state == "allocating" || state == "moving" || state == "metaDL" ||
           state == "unknown";
}

bool QbittorrentTorrent::complete() const {
    // The test for checking is needed because "checkingUP" ends in "UP" as well. A state such as
    // "stalledUP" passes once the numbers agree that nothing is left.
    return !checking() && state.ends_with("UP") && progress >= 1.0 && amount_left == 0;
}

bool QbittorrentTorrent::downloading() const {
    // A stopped or queued download does not count, even though its state also ends in "DL".
    return !checking() && (state == "downloading" || state == "stalledDL" || state == "forcedDL");
}

bool QbittorrentPeer::installed() { return find_program("qbittorrent-nox").has_value(); }

std::unique_ptr<QbittorrentPeer> QbittorrentPeer::start(const QbittorrentOptions& options, std::string& why) {
    const auto program = find_program("qbittorrent-nox");
    if (!program) {
        why = "qbittorrent-nox is not installed";
        return nullptr;
    }
    // Each attempt gets a new folder and a new Web UI port. Only a failed wait_up leads to another
    // attempt; a missing folder or a failed fork ends the call at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string pattern = (fs::temp_directory_path() / "fw-qbittorrent-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            why = "cannot make a temporary folder";
            return nullptr;
        }
        const fs::path dir = pattern;
        const fs::path config = dir / "qBittorrent" / "config";
        std::error_code ec;
        fs::create_directories(config, ec);
        fs::create_directories(dir / "downloads", ec);
        // The port is only picked here, and the program binds it later. Another process may take
        // it in between, which wait_up detects.
        const std::uint16_t web_port = fw_test::free_port();
        {
            std::ofstream conf(config / "qBittorrent.conf");
            conf << config_text(options, web_port, dir / "downloads");
        }
        const pid_t pid = spawn(*program, {"--profile=" + dir.string()}, dir, dir / "output.log");
        if (pid < 0) {
            // No peer object exists yet to clean up, so the folder is removed by hand.
            fs::remove_all(dir, ec);
            why = "cannot start qbittorrent-nox";
            return nullptr;
        }
        // From here on the object owns the process and the folder. When an attempt fails, its
        // destructor stops the one and deletes the other before the next attempt.
        std::unique_ptr<QbittorrentPeer> peer(new QbittorrentPeer(pid, dir, web_port));
        if (peer->wait_up(60s, why)) {
            return peer;
        }
        // Must come before the end of this pass, when the peer and the log files that diagnostics
        // reads are destroyed. wait_up sets why anew each time, so the caller sees the last
        // attempt's reason.
        why += "\n" + peer->diagnostics();
    }
    return nullptr;
}

bool QbittorrentPeer::wait_up(std::chrono::seconds bound, std::string& why) {
    const auto deadline = Clock::now() + bound;
    // The folder's name was made unique by mkdtemp, so finding this path in a log shows that the
    // answer comes from the process started here.
    const std::string own_config = (m_dir / "qBittorrent" / "config").string();
    while (Clock::now() < deadline) {
        // Checked on every pass so that a process that dies early is reported at once and not
        // after the whole bound.
        if (!running()) {
            why = "qbittorrent-nox exited at start";
            return false;
        }
        // A failed request is normal while the Web UI is not listening yet, so it only leads to
        // another try.
        if (auto log = get("/api/v2/log/main?normal=true&info=true&warning=true&critical=true")) {
            // Another program may hold the port picked for the Web UI.
            if (log->find(own_config) == std::string::npos) {
                why = "another program answers on the Web UI port";
                return false;
            }
            const auto tcp = listening_port(*log, "TCP");
            if (tcp) {
                // The configuration asks for port 0, so the log is where the real port number is
                // learned.
                m_peer_port = *tcp;
                return true;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    why = "qbittorrent-nox did not come up within " + std::to_string(bound.count()) + " s";
    return false;
}

QbittorrentPeer::~QbittorrentPeer() {
    // The process must be gone before its folder is deleted, or it could go on writing there.
    stop();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}

// Asks with SIGTERM and waits up to 15 seconds for an orderly exit, then kills. It may be called
// again, since a reaped process leaves m_pid at -1.
void QbittorrentPeer::stop() {
    // This also keeps -1 away from kill, which would take it as every process the user may signal.
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// Asking also reaps a child that has ended. After that the system may give its id to another
// process, so m_pid is cleared and stop will not signal a stranger.
bool QbittorrentPeer::running() {
    if (m_pid <= 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

std::expected<std::string, std::string> QbittorrentPeer::get(const std::string& path) {
    // No login comes first, because the configuration turns off authentication for local clients.
    // Any status other than 200 becomes an error that carries the path and the server's text.
    auto reply = http(m_web_port, "GET", path, "", "");
    if (!reply) {
        return std::unexpected(path + ": " + reply.error());
    }
    if (reply->status != 200) {
        return std::unexpected(path + ": HTTP " + std::to_string(reply->status) + " " + reply->body);
    }
    return std::move(reply->body);
}

std::expected<std::string, std::string> QbittorrentPeer::post_form(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    auto reply = http(m_web_port, "POST", path, "application/x-www-form-urlencoded", form_body(fields));
    if (!reply) {
        return std::unexpected(path + ": " + reply.error());
    }
    if (reply->status != 200) {
        return std::unexpected(path + ": HTTP " + std::to_string(reply->status) + " " + reply->body);
    }
    return std::move(reply->body);
}

// For calls whose answer body does not matter: success means only that the server replied with
// status 200.
std::expected<void, std::string> QbittorrentPeer::post_ok(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    auto reply = post_form(path, fields);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return {};
}

std::expected<std::string, std::string> QbittorrentPeer::add_torrent(const fs::path& torrent_file,
                                                                     const fs::path& save_path) {
    // The id is computed from the file itself. An unreadable file reads as empty and is reported
    // here as not being a v1 torrent.
    const auto info_hash = v1_info_hash(read_text(torrent_file));
    if (!info_hash) {
        return std::unexpected("not a v1 .torrent: " + torrent_file.string());
    }
    return add_torrent(torrent_file, save_path, *info_hash);
}

std::expected<std::string, std::string> QbittorrentPeer::add_torrent(const fs::path& torrent_file,
                                                                     const fs::path& save_path,
                                                                     const std::string& torrent_id) {
    // One ready part of a multipart form: its headers, a blank line, then the torrent's raw bytes.
    // add_form puts the boundary lines around it.
    std::string file_part = "Content-Disposition: form-data; name=\"torrents\"; filename=\"" +
                            torrent_file.filename().string() + "\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" +
                            read_text(torrent_file);
    // The id is not compared with the file. With a wrong one, add_form waits for a torrent that is
    // never listed and fails after 30 seconds.
    return add_form({{"savepath", save_path.string()}}, file_part, torrent_id);
}

std::expected<std::string, std::string> QbittorrentPeer::add_magnet(const std::string& link, const fs::path& save_path,
                                                                    const std::string& torrent_id) {
    // Returns once the torrent is listed, which can be before its metadata has arrived; checking
    // is true during that time.
    return add_form({{"savepath", save_path.string()}, {"urls", link}}, {}, torrent_id);
}

std::expected<std::string, std::string> QbittorrentPeer::add_form(
    const std::vector<std::pair<std::string, std::string>>& fields, const std::string& file_part,
    const std::string& torrent_id) {
    std::random_device rd;
    // The boundary must not occur inside the torrent's bytes, or the server would end the part
    // there. Random digits make that very unlikely.
    const std::string boundary = "fw-boundary-" + std::to_string(rd()) + std::to_string(rd());
    std::string body;
    const auto field = [&](const std::string& name, const std::string& value) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    for (const auto& [name, value] : fields) {
        field(name, value);
    }
    // With automatic management on, qBittorrent would choose the folder itself and not use the
    // savepath given.
    field("autoTMM", "false");
    // 4.x names a torrent added stopped "paused", 5.x "stopped".
    field("paused", "false");
    field("stopped", "false");
    // Keeps the torrent's own folder structure, so the files land where a comparison with the
    // source tree expects them.
    field("contentLayout", "Original");
    if (!file_part.empty()) {
        body += "--" + boundary + "\r\n" + file_part + "\r\n";
    }
    // The two dashes after the boundary mark the end of the form.
    body += "--" + boundary + "--\r\n";
    auto reply = http(m_web_port, "POST", "/api/v2/torrents/add", "multipart/form-data; boundary=" + boundary, body);
    if (!reply) {
        return std::unexpected("torrents/add: " + reply.error());
    }
    // Status 200 alone is not enough, as the body must also say "Ok." for the add to count.
    if (reply->status != 200 || reply->body.find("Ok.") == std::string::npos) {
        return std::unexpected("torrents/add: HTTP " + std::to_string(reply->status) + " " + reply->body);
    }
    // The server may answer before the torrent appears in its list. Waiting here lets callers use
    // the returned id straight away.
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        if (torrent(torrent_id)) {
            return torrent_id;
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::unexpected("torrents/info does not list " + torrent_id + " 30 s after the add");
}

// None stands for a failed request, unreadable JSON and an unknown hash alike; an unknown hash
// shows up as an empty array.
std::optional<QbittorrentTorrent> QbittorrentPeer::torrent(const std::string& info_hash) {
    const auto body = get("/api/v2/torrents/info?hashes=" + info_hash);
    if (!body) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    const json::value v = json::parse(*body, ec);
    if (ec || !v.is_array() || v.as_array().empty() || !v.as_array().front().is_object()) {
        return std::nullopt;
    }
    const auto& row = v.as_array().front().as_object();
    QbittorrentTorrent t;
    if (const auto* s = row.if_contains("state"); s != nullptr && s->is_string()) {
        t.state = std::string(s->get_string());
    }
    // A number missing from the row reads as 0, so a partial row gives progress 0 and cannot pass
    // complete.
    t.progress = to_double(row.if_contains("progress"));
    t.size = to_u64(row.if_contains("size"));
    t.amount_left = to_u64(row.if_contains("amount_left"));
    t.completed = to_u64(row.if_contains("completed"));
    t.downloaded = to_u64(row.if_contains("downloaded"));
    t.uploaded = to_u64(row.if_contains("uploaded"));
    t.num_seeds = static_cast<std::uint32_t>(to_u64(row.if_contains("num_seeds")));
    t.num_leechs = static_cast<std::uint32_t>(to_u64(row.if_contains("num_leechs")));
    return t;
}

bool QbittorrentPeer::wait_for(const std::string& info_hash, const std::function<bool(const QbittorrentTorrent&)>& done,
                               std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        // The condition is called only with a row that was really read. A failed request counts as
        // not done yet.
        if (const auto t = torrent(info_hash); t && done(*t)) {
            return true;
        }
        if (!running()) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    // One last look after the bound, since the state may have changed during the final sleep or a
    // slow request.
    const auto t = torrent(info_hash);
    return t && done(*t);
}

std::expected<void, std::string> QbittorrentPeer::add_peers(const std::string& info_hash,
                                                            const std::vector<std::string>& peers) {
    std::string joined;
    for (const auto& p : peers) {
        joined += (joined.empty() ? "" : "|") + p;
    }
    return post_ok("/api/v2/torrents/addPeers", {{"hashes", info_hash}, {"peers", joined}});
}

std::expected<void, std::string> QbittorrentPeer::set_upload_limit(const std::string& info_hash,
                                                                   std::uint64_t bytes_per_second) {
    return post_ok("/api/v2/torrents/setUploadLimit",
                   {{"hashes", info_hash}, {"limit", std::to_string(bytes_per_second)}});
}

// 5.x names pause and resume stop and start; 4.x answers those with 404.
std::expected<void, std::string> QbittorrentPeer::stop_torrent(const std::string& info_hash) {
    // Any failure here leads to the older name, not only a 404. If both fail, the caller sees the
    // error of the second request.
    if (post_ok("/api/v2/torrents/stop", {{"hashes", info_hash}})) {
        return {};
    }
    return post_ok("/api/v2/torrents/pause", {{"hashes", info_hash}});
}

std::expected<void, std::string> QbittorrentPeer::resume_torrent(const std::string& info_hash) {
    // Same order as in stop_torrent: the 5.x name first, then the 4.x one, whose error is the one
    // returned.
    if (post_ok("/api/v2/torrents/start", {{"hashes", info_hash}})) {
        return {};
    }
    return post_ok("/api/v2/torrents/resume", {{"hashes", info_hash}});
}

// Never fails: a request that gets no answer puts its error text where the data would be. It can
// therefore describe a process that has already died.
std::string QbittorrentPeer::diagnostics(const std::string& info_hash) {
    std::string out = "qbittorrent-nox (pid " + std::to_string(m_pid) + ", peer port " + std::to_string(m_peer_port) +
                      ", Web UI " + std::to_string(m_web_port) + ")\n";
    if (!info_hash.empty()) {
        const auto row = get("/api/v2/torrents/info?hashes=" + info_hash);
        out += "torrent: " + (row ? *row : row.error()) + "\n";
        const auto peers = get("/api/v2/sync/torrentPeers?rid=0&hash=" + info_hash);
        out += "peers: " + (peers ? *peers : peers.error()) + "\n";
    }
    // The log file outlives a process that died.
    std::string log = read_text(m_dir / "qBittorrent" / "data" / "logs" / "qbittorrent.log");
    // Only the last 8192 bytes of the program's own log are kept, marked with "..." in front. The
    // captured output follows in full.
    constexpr std::size_t keep = 8192;
    if (log.size() > keep) {
        log = "...\n" + log.substr(log.size() - keep);
    }
    out += "log:\n" + log + read_text(m_dir / "output.log");
    return out;
}

// Gives up when the counter has stood still for longer than stall, or when bound has passed. With
// 10 and 60 seconds, a counter that freezes at second 20 ends the wait shortly after second 30,
// while one that keeps moving may use the full 60.
bool wait_while_progressing(const std::function<bool()>& done, const std::function<std::uint64_t()>& progress,
                            std::chrono::seconds stall, std::chrono::seconds bound) {
    const auto start = Clock::now();
    std::uint64_t last = progress();
    auto last_change = start;
    while (Clock::now() - start < bound) {
        if (done()) {
            return true;
        }
        const std::uint64_t now = progress();
        // Any change counts as progress, even a smaller number, such as after a counter was reset.
        if (now != last) {
            last = now;
            last_change = Clock::now();
        } else if (Clock::now() - last_change > stall) {
            // The work may have finished since the check at the top of this pass, so the condition
            // is asked once more before giving up.
            return done();
        }
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The same size and seed give the same bytes on the same machine, so a test can make the file
// again instead of storing it.
bool write_pseudo_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    // xorshift64: a GiB is made at disk speed.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    std::vector<char> block(1 << 20);
    for (std::uint64_t left = size; left > 0;) {
        // The last block may be shorter: a size of 1048586 is written as 1048576 bytes and then
        // 10.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        for (std::size_t i = 0; i < n; i += 8) {
            // These shifts turn zero into zero for ever. The 1 added to the starting state keeps
            // seed 0 from beginning there.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // The last step copies only what fits: with n at 10, i = 0 copies 8 bytes and i = 8
            // copies 2.
            std::memcpy(block.data() + i, &state, std::min<std::size_t>(8, n - i));
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    // A failed write, for example on a full disk, stays recorded in the stream. Flushing pushes
    // out what is still buffered, so the result covers it too.
    return static_cast<bool>(out.flush());
}

// Returns an empty string when everything matches, otherwise the first difference. The expected
// side decides what is compared, so extra files in actual are not reported.
std::string compare_trees(const fs::path& expected, const fs::path& actual) {
    std::error_code ec;
    if (fs::is_directory(expected, ec)) {
        // The map is sorted by relative path, so the same difference is reported first whatever
        // order the file system lists.
        std::map<fs::path, fs::path> files;
        for (auto it = fs::recursive_directory_iterator(expected, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file(ec)) {
                files.emplace(fs::relative(it->path(), expected, ec), it->path());
            }
        }
        if (ec) {
            return "cannot list " + expected.string() + ": " + ec.message();
        }
        for (const auto& [rel, path] : files) {
            // The paths collected are regular files, so this call takes the file branch below and
            // does not list folders again.
            if (auto d = compare_trees(path, actual / rel); !d.empty()) {
                return d;
            }
        }
        return "";
    }
    std::ifstream a(expected, std::ios::binary);
    std::ifstream b(actual, std::ios::binary);
    if (!a) {
        return "cannot read " + expected.string();
    }
    if (!b) {
        return "missing: " + actual.string();
    }
    const auto size_a = fs::file_size(expected, ec);
    const auto size_b = fs::file_size(actual, ec);
    // Comparing sizes first gives a clearer message for a truncated file and avoids reading it.
    if (size_a != size_b) {
        return actual.string() + ": " + std::to_string(size_b) + " bytes, expected " + std::to_string(size_a);
    }
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    std::uint64_t offset = 0;
    // The read that reaches the end sets the stream's failure state, yet its bytes are still
    // compared before the loop stops. A size that is a whole number of blocks takes one more pass
    // with n at 0.
    while (a) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        const auto n = static_cast<std::size_t>(a.gcount());
        if (static_cast<std::size_t>(b.gcount()) != n) {
            return actual.string() + ": short read at " + std::to_string(offset);
        }
        // Only the first n bytes belong to this read; behind them the buffers may still hold the
        // previous block.
        const auto [pa, pb] = std::mismatch(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin());
        if (pa != x.begin() + static_cast<std::ptrdiff_t>(n)) {
            // Positions count from 0 over the whole file: index 5 in the second block is byte
            // 1048576 + 5 = 1048581.
            return actual.string() + ": differs at byte " + std::to_string(offset + (pa - x.begin()));
        }
        offset += n;
    }
    return "";
}

}  // namespace fw_test
