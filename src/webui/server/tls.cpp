// Certificates of the web interface, made and checked with OpenSSL.
#include "webui/server/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "core/detail/text_file.hpp"
#include "platform/files.hpp"
#include "swarmkeep/base/log.hpp"
#include "webui/server/detail/pem.hpp"
#include "webui/server/detail/tls_context.hpp"

namespace webui::tls {

namespace fs = std::filesystem;
namespace log = swarmkeep::log;
using core::AppError;
using core::fail;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::webui::tls";

struct FreeX509 {
    void operator()(X509* p) const { X509_free(p); }
};
struct FreeKey {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FreeBio {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct FreeNames {
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using BioPtr = std::unique_ptr<BIO, FreeBio>;

// The library's pending errors as one text (and the queue emptied).
std::string openssl_errors(std::string_view fallback) {
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) {
            out += "; ";
        }
        out += buf;
    }
    return out.empty() ? std::string(fallback) : out;
}

core::Result<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(AppError::system(std::error_code(errno, std::generic_category())));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return fail(AppError::system(std::error_code(EIO, std::generic_category())));
    }
    return bytes;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

bool is_private_key_label(std::string_view label) {
    return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// Offers only "http/1.1": a client that asks for application protocols without
// it is refused, one that asks for none is served HTTP/1.1.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned int in_len,
                  void*) {
    static constexpr unsigned char k_http11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
    for (unsigned int n = 0; n < in_len;) {
        const unsigned int len = in[n];
        if (n + 1 + len > in_len) {
            break;
        }
        if (len == sizeof k_http11 && std::memcmp(in + n + 1, k_http11, len) == 0) {
            *out = in + n + 1;
            *out_len = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        n += 1 + len;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

core::Result<ServerConfigPtr> build_config(const std::vector<X509Ptr>& chain, EVP_PKEY* key) {
    auto config = std::make_shared<ServerConfig>();
    SSL_CTX* ctx = config->context.native_handle();
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx, &select_http11, nullptr);
    const auto mismatch = [] {
        return fail(AppError(openssl_errors("the key does not belong to the certificate"))
                        .context("certificate and private key do not match"));
    };
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
        return mismatch();
    }
    for (std::size_t n = 1; n < chain.size(); ++n) {
        X509_up_ref(chain[n].get());
        if (SSL_CTX_add_extra_chain_cert(ctx, chain[n].get()) != 1) {
            X509_free(chain[n].get());
            return mismatch();
        }
    }
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return mismatch();
    }
    return config;
}

}  // namespace

std::string machine_name() {
    const auto usable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr || !i18n::detail::is_valid_utf8(value)) {
            return std::nullopt;
        }
        return std::string(value);
    };
    auto chosen = usable("COMPUTERNAME");
    if (!chosen) {
        chosen = usable("HOSTNAME");
    }
    return chosen && !chosen->empty() ? *chosen : std::string("ferrowisp");
}

core::Result<ServerConfigPtr> load_custom(const fs::path& cert, const fs::path& key) {
    auto cert_text = read_whole(cert);
    if (!cert_text) {
        return fail(std::move(cert_text.error()).context("cannot read certificate " + cert.string()));
    }
    auto key_text = read_whole(key);
    if (!key_text) {
        return fail(std::move(key_text.error()).context("cannot read private key " + key.string()));
    }

    std::vector<std::string> cert_ders;
    detail::PemReader certs(*cert_text);
    for (;;) {
        auto section = certs.next();
        if (!section) {
            return fail(AppError(section.error()).context("certificate file contains no valid PEM certificate"));
        }
        if (!*section) {
            break;
        }
        if ((*section)->label == "CERTIFICATE") {
            cert_ders.push_back(std::move((*section)->der));
        }
    }
    if (cert_ders.empty()) {
        return fail("certificate file contains no certificate");
    }

    std::optional<std::string> key_der;
    detail::PemReader keys(*key_text);
    while (!key_der) {
        auto section = keys.next();
        if (!section) {
            return fail(AppError(section.error()).context("private key file is not valid PEM"));
        }
        if (!*section) {
            return fail("private key file contains no private key");
        }
        if (is_private_key_label((*section)->label)) {
            key_der = std::move((*section)->der);
        }
    }

    std::vector<X509Ptr> chain;
    for (const std::string& der : cert_ders) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!x) {
            return fail(AppError(openssl_errors("the certificate cannot be parsed"))
                            .context("certificate and private key do not match"));
        }
        chain.push_back(std::move(x));
    }
    const auto* p = reinterpret_cast<const unsigned char*>(key_der->data());
    KeyPtr pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der->size())));
    if (!pkey) {
        return fail(AppError(openssl_errors("the private key cannot be parsed"))
                        .context("certificate and private key do not match"));
    }
    return build_config(chain, pkey.get());
}

core::Status generate_self_signed(const fs::path& cert, const fs::path& key) {
    const auto failed = [](std::string why) {
        return fail(AppError(std::move(why)).context("failed to generate a self-signed certificate"));
    };
    const std::vector<std::string> names = {"localhost", "127.0.0.1", "::1", machine_name()};

    KeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!pkey) {
        return failed(openssl_errors("the key pair could not be made"));
    }
    X509Ptr x(X509_new());
    if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) {
        return failed(openssl_errors("no certificate"));
    }
    // A random positive serial number of 63 bits.
    unsigned char serial_bytes[8];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
        return failed(openssl_errors("no random serial number"));
    }
    serial_bytes[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr), &BN_free);
    if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
        return failed(openssl_errors("no serial number"));
    }
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "19750101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "40960101000000Z") != 1) {
        return failed(openssl_errors("bad validity"));
    }
    X509_NAME* subject = X509_get_subject_name(x.get());
    const unsigned char cn[] = "Ferrowisp web interface";
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
        X509_set_issuer_name(x.get(), subject) != 1 || X509_set_pubkey(x.get(), pkey.get()) != 1) {
        return failed(openssl_errors("bad subject"));
    }
    std::unique_ptr<GENERAL_NAMES, FreeNames> alt(sk_GENERAL_NAME_new_null());
    for (const std::string& name : names) {
        GENERAL_NAME* entry = nullptr;
        if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
            entry = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
        } else {
            ERR_clear_error();
            for (const char c : name) {
                if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') {
                    return failed("the name " + name + " is not ASCII, as a DNS name must be");
                }
            }
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()));
            entry = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
        }
        sk_GENERAL_NAME_push(alt.get(), entry);
    }
    if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return failed(openssl_errors("bad subject alternative names"));
    }
    if (X509_sign(x.get(), pkey.get(), EVP_sha256()) == 0) {
        return failed(openssl_errors("the certificate could not be signed"));
    }

    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return failed(openssl_errors("the PEM text could not be written"));
    }
    if (auto written = platform::write_file_atomically(cert, bio_text(cert_bio.get()), 0644); !written) {
        return fail(std::move(written.error()).context("cannot write certificate to " + cert.string()));
    }
    // The key is the secret half: owner-only, and never seen half-written.
    if (auto written = platform::write_file_atomically(key, bio_text(key_bio.get()), 0600); !written) {
        return fail(std::move(written.error()).context("cannot write private key to " + key.string()));
    }
    log::info(k_target, "generated a self-signed certificate for the web interface at {}", cert.string());
    return {};
}

core::Result<ServerConfigPtr> load_or_generate(const fs::path& profile_folder) {
    const fs::path cert = profile_folder / k_cert_file;
    const fs::path key = profile_folder / k_key_file;
    std::error_code ec;
    const bool both_there = fs::exists(cert, ec) && !ec && fs::exists(key, ec) && !ec;
    if (both_there) {
        auto loaded = load_custom(cert, key);
        if (loaded) {
            return loaded;
        }
        log::warn(k_target, "cached web certificate unusable ({}) - regenerating", loaded.error().chain());
    }
    if (auto made = generate_self_signed(cert, key); !made) {
        return fail(std::move(made.error()));
    }
    return load_custom(cert, key);
}

}  // namespace webui::tls

namespace webui {

std::optional<std::string> certificate_fingerprint(const std::filesystem::path& pem_file) {
    std::ifstream in(pem_file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    detail::PemReader reader(text);
    for (;;) {
        auto section = reader.next();
        if (!section || !*section) {
            return std::nullopt;
        }
        if ((*section)->label != "CERTIFICATE") {
            continue;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        const std::string& der = (*section)->der;
        if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
            return std::nullopt;
        }
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned int n = 0; n < length; ++n) {
            if (n > 0) {
                out += ':';
            }
            out += hex[digest[n] >> 4];
            out += hex[digest[n] & 0x0f];
        }
        return out;
    }
}

}  // namespace webui
