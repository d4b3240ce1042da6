// An HTTPS server on 127.0.0.1 for tests of clients that only speak TLS: it
// makes its own self-signed certificate for 127.0.0.1 (written as PEM beside
// the test, for the client under test to trust), answers every GET with what
// the test's handler says, and closes each connection after one answer. Runs
// on a thread of its own until destroyed. Header-only, shared by every test folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tls_test {

struct HttpsReply {
    int status = 200;
    std::string body;
};

class LoopbackHttpsServer {
public:
    // Answers the request target (path and query) with the handler's reply.
    using Handler = std::function<HttpsReply(const std::string& target)>;

    // The certificate goes to folder/"loopback-cert.pem".
    LoopbackHttpsServer(const std::filesystem::path& folder, Handler handler)
        : m_handler(std::move(handler)), m_certificate(folder / "loopback-cert.pem") {
        make_context();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("the test HTTPS server cannot listen");
        }
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackHttpsServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        SSL_CTX_free(m_context);
    }
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "https://127.0.0.1:PORT" followed by the path.
    [[nodiscard]] std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }
    // The server's certificate (its own authority), PEM.
    [[nodiscard]] const std::filesystem::path& certificate() const { return m_certificate; }
    // The targets of the requests answered so far.
    [[nodiscard]] std::vector<std::string> targets() const {
        const std::lock_guard lock(m_mutex);
        return m_targets;
    }
    // TLS handshakes that failed (a client that did not trust the certificate).
    [[nodiscard]] int failed_handshakes() const { return m_failed_handshakes; }

private:
    void make_context() {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* cert = X509_new();
        if (key == nullptr || cert == nullptr) {
            throw std::runtime_error("the test certificate cannot be made");
        }
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] :
             {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"},
              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        FILE* out = std::fopen(m_certificate.c_str(), "w");
        if (out == nullptr || PEM_write_X509(out, cert) != 1) {
            throw std::runtime_error("the test certificate cannot be written");
        }
        std::fclose(out);
        m_context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(m_context, cert);
        SSL_CTX_use_PrivateKey(m_context, key);
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    void serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            // Every wait of one exchange is bounded.
            timeval bound{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            SSL* ssl = SSL_new(m_context);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                answer(ssl);
                SSL_shutdown(ssl);
            } else {
                ++m_failed_handshakes;
            }
            SSL_free(ssl);
            ::close(c);
        }
    }

    void answer(SSL* ssl) {
        std::string request;
        char buf[2048];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            request.append(buf, std::size_t(n));
        }
        const auto first_space = request.find(' ');
        const auto second_space = request.find(' ', first_space + 1);
        if (first_space == std::string::npos || second_space == std::string::npos) {
            return;
        }
        const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
        {
            const std::lock_guard lock(m_mutex);
            m_targets.push_back(target);
        }
        const HttpsReply reply = m_handler(target);
        const std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) +
            " Answer\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
            "\r\nConnection: close\r\n\r\n" + reply.body;
        SSL_write(ssl, out.data(), int(out.size()));
    }

    Handler m_handler;
    std::filesystem::path m_certificate;
    SSL_CTX* m_context = nullptr;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_failed_handshakes{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
    std::thread m_thread;
};

}  // namespace tls_test
