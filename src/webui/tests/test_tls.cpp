// The TLS material: the self-signed certificate made once and kept, the
// user's own PEM files with their errors, and the fingerprint.
#include "webui/server/tls.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "swarmkeep/base/log.hpp"
#include "temp_dir.hpp"
#include "webui/server/detail/tls_context.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = swarmkeep::log;
namespace tls = webui::tls;

const fs::path k_data = fs::path(FW_TEST_DATA_DIR) / "pem";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Runs an openssl command in `dir`; true when it succeeded.
bool openssl(const fs::path& dir, const std::string& args) {
    const std::string command = "cd '" + dir.string() + "' && openssl " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string openssl_output(const fs::path& dir, const std::string& args) {
    const std::string command = "cd '" + dir.string() + "' && openssl " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) {
            out.append(buf, n);
        }
        ::pclose(p);
    }
    return out;
}

struct FreeX509 {
    void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, FreeX509> read_cert(const fs::path& p) {
    const std::string text = read_text(p);
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return std::unique_ptr<X509, FreeX509>(x);
}

// The subject alternative names as "DNS:x" / "IP:x" texts, in order.
std::vector<std::string> alt_names(X509* x) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int n = 0; names != nullptr && n < sk_GENERAL_NAME_num(names); ++n) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, n);
        if (name->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                               static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName))));
        } else if (name->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = {};
            const int family = name->d.iPAddress->length == 4 ? AF_INET : AF_INET6;
            inet_ntop(family, name->d.iPAddress->data, text, sizeof text);
            out.push_back("IP:" + std::string(text));
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

class EnvironmentGuard {
public:
    EnvironmentGuard() {
        for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
            const char* v = std::getenv(name);
            m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
    }
    ~EnvironmentGuard() {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(SelfSigned, GeneratedCertificateAndOwnerOnlyKey) {
    const EnvironmentGuard env;
    ::setenv("COMPUTERNAME", "box-7", 1);
    const fw_test::TempDir dir;
    const fs::path cert = dir.path() / "webui-cert.pem";
    const fs::path key = dir.path() / "webui-key.pem";
    const log::Capture capture;
    ASSERT_TRUE(tls::generate_self_signed(cert, key));
    EXPECT_TRUE(capture.contains(log::Level::info,
                                 "generated a self-signed certificate for the web interface at " + cert.string()));
    const auto x = read_cert(cert);
    ASSERT_TRUE(x);
    EXPECT_EQ(alt_names(x.get()), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1", "DNS:box-7"}));
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x.get()), 157766400), 0);  // 1975-01-01
    ASN1_TIME* end = ASN1_TIME_new();
    ASN1_TIME_set_string(end, "40960101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x.get()), end), 0);
    ASN1_TIME_free(end);
    EXPECT_EQ(X509_get_extension_flags(x.get()) & EXFLAG_CA, 0u);
    EXPECT_NE(read_text(key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the two files is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(SelfSigned, AnIpMachineNameIsAnIpEntry) {
    const EnvironmentGuard env;
    ::setenv("HOSTNAME", "10.1.2.3", 1);
    const fw_test::TempDir dir;
    ASSERT_TRUE(tls::generate_self_signed(dir.path() / "c.pem", dir.path() / "k.pem"));
    EXPECT_EQ(alt_names(read_cert(dir.path() / "c.pem").get()).back(), "IP:10.1.2.3");
}

TEST(SelfSigned, ANonAsciiMachineNameFails) {
    const EnvironmentGuard env;
    ::setenv("COMPUTERNAME", "b\xC3\xBCro", 1);
    const fw_test::TempDir dir;
    const auto made = tls::generate_self_signed(dir.path() / "c.pem", dir.path() / "k.pem");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "failed to generate a self-signed certificate");
    EXPECT_FALSE(fs::exists(dir.path() / "c.pem"));
}

TEST(SelfSigned, AnUnwritableFolderFailsWithThePath) {
    const fw_test::TempDir dir;
    const fs::path cert = dir.path() / "missing" / "c.pem";
    const auto made = tls::generate_self_signed(cert, dir.path() / "k.pem");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "cannot write certificate to " + cert.string());
}

struct NameCase {
    std::string name;
    std::optional<std::string> computername;
    std::optional<std::string> hostname;
    std::string expected;
};

class MachineName : public testing::TestWithParam<NameCase> {};

TEST_P(MachineName, FromTheEnvironment) {
    const EnvironmentGuard env;
    if (GetParam().computername) {
        ::setenv("COMPUTERNAME", GetParam().computername->c_str(), 1);
    }
    if (GetParam().hostname) {
        ::setenv("HOSTNAME", GetParam().hostname->c_str(), 1);
    }
    EXPECT_EQ(tls::machine_name(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, MachineName,
                         testing::Values(NameCase{"computername", "WS-1", "other", "WS-1"},
                                         NameCase{"hostname", std::nullopt, "host-2", "host-2"},
                                         NameCase{"empty_computername_wins", "", "host-2", "ferrowisp"},
                                         NameCase{"neither", std::nullopt, std::nullopt, "ferrowisp"},
                                         NameCase{"not_utf8_skipped", "\xff", "host-3", "host-3"}),
                         [](const auto& tc) { return tc.param.name; });

TEST(LoadOrGenerate, MadeOnceThenReused) {
    const fw_test::TempDir dir;
    const fs::path cert = dir.path() / "webui-cert.pem";
    ASSERT_TRUE(tls::load_or_generate(dir.path()));
    const auto first = webui::certificate_fingerprint(cert);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 95u);
    const log::Capture capture;
    ASSERT_TRUE(tls::load_or_generate(dir.path()));
    EXPECT_EQ(webui::certificate_fingerprint(cert), first);
    EXPECT_TRUE(capture.records().empty());
}

TEST(LoadOrGenerate, AMissingKeyIsMadeAgainWithoutAWarning) {
    const fw_test::TempDir dir;
    ASSERT_TRUE(tls::load_or_generate(dir.path()));
    const auto first = webui::certificate_fingerprint(dir.path() / "webui-cert.pem");
    fs::remove(dir.path() / "webui-key.pem");
    const log::Capture capture;
    ASSERT_TRUE(tls::load_or_generate(dir.path()));
    EXPECT_NE(webui::certificate_fingerprint(dir.path() / "webui-cert.pem"), first);
    EXPECT_FALSE(capture.contains(log::Level::warn, "regenerating"));
}

TEST(LoadOrGenerate, AnUnusableCacheHealsWithOneWarning) {
    const fw_test::TempDir dir;
    ASSERT_TRUE(tls::load_or_generate(dir.path()));
    write_text(dir.path() / "webui-cert.pem", "not a certificate\n");
    const log::Capture capture;
    ASSERT_TRUE(tls::load_or_generate(dir.path()));
    EXPECT_TRUE(capture.contains(log::Level::warn,
                                 "cached web certificate unusable (certificate file contains no certificate) - "
                                 "regenerating"));
    EXPECT_TRUE(webui::certificate_fingerprint(dir.path() / "webui-cert.pem"));
}

// A self-signed pair to combine with the broken fixtures.
class CustomFiles : public testing::Test {
protected:
    fw_test::TempDir dir;
    fs::path cert = dir.path() / "good-cert.pem";
    fs::path key = dir.path() / "good-key.pem";
    void SetUp() override { ASSERT_TRUE(tls::generate_self_signed(cert, key)); }
};

struct PemCase {
    std::string name;
    std::string cert;  // a fixture name, or "good"
    std::string key;
    std::string expected;  // the error chain
};

class BrokenPem : public CustomFiles, public testing::WithParamInterface<PemCase> {};

TEST_P(BrokenPem, ReportsTheFirstFault) {
    const auto pick = [&](const std::string& name, const fs::path& good) {
        if (name == "good") {
            return good;
        }
        if (name == "good-cert-as-key") {
            return cert;
        }
        if (name == "good-key-as-cert") {
            return key;
        }
        return k_data / name;
    };
    const auto loaded = tls::load_custom(pick(GetParam().cert, cert), pick(GetParam().key, key));
    ASSERT_FALSE(loaded);
    std::string expected = GetParam().expected;
    const std::string placeholder = "{data}";
    if (const auto at = expected.find(placeholder); at != std::string::npos) {
        expected.replace(at, placeholder.size(), k_data.string());
    }
    EXPECT_TRUE(loaded.error().chain().starts_with(expected)) << loaded.error().chain();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenPem,
    testing::Values(
        PemCase{"missing_cert", "absent.pem", "good", "cannot read certificate {data}/absent.pem: "},
        PemCase{"missing_key", "good", "absent.pem", "cannot read private key {data}/absent.pem: "},
        PemCase{"no_section", "no_section.txt", "good", "certificate file contains no certificate"},
        PemCase{"cert_file_holds_a_key", "good-key-as-cert", "good", "certificate file contains no certificate"},
        PemCase{"begin_without_end", "begin_without_end.pem", "good",
                "certificate file contains no valid PEM certificate: section end \"-----END CERTIFICATE-----\" "
                "missing"},
        PemCase{"bad_base64", "bad_base64.pem", "good",
                "certificate file contains no valid PEM certificate: bad base64 in the CERTIFICATE section"},
        PemCase{"key_file_holds_a_cert", "good", "good-cert-as-key", "private key file contains no private key"},
        PemCase{"key_file_holds_a_public_key", "good", "public_key_only.pem",
                "private key file contains no private key"},
        PemCase{"key_section_mismatched_end", "good", "key_mismatched_end.pem",
                "private key file is not valid PEM: section end \"-----END PRIVATE KEY-----\" missing"},
        PemCase{"cert_not_der", "not_der.pem", "good", "certificate and private key do not match"}),
    [](const auto& tc) { return tc.param.name; });

TEST_F(CustomFiles, AKeyOfAnotherCertificateDoesNotMatch) {
    ASSERT_TRUE(tls::generate_self_signed(dir.path() / "other-cert.pem", dir.path() / "other-key.pem"));
    const auto loaded = tls::load_custom(cert, dir.path() / "other-key.pem");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "certificate and private key do not match");
}

TEST_F(CustomFiles, RsaPkcs1AndSec1KeysLoad) {
    ASSERT_TRUE(openssl(dir.path(), "genrsa -traditional -out rsa-key.pem 2048"));
    ASSERT_TRUE(openssl(dir.path(), "req -new -x509 -key rsa-key.pem -out rsa-cert.pem -subj /CN=rsa -days 2"));
    EXPECT_NE(read_text(dir.path() / "rsa-key.pem").find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(tls::load_custom(dir.path() / "rsa-cert.pem", dir.path() / "rsa-key.pem"));
    ASSERT_TRUE(openssl(dir.path(), "ecparam -name prime256v1 -genkey -noout -out ec-key.pem"));
    ASSERT_TRUE(openssl(dir.path(), "req -new -x509 -key ec-key.pem -out ec-cert.pem -subj /CN=ec -days 2"));
    EXPECT_NE(read_text(dir.path() / "ec-key.pem").find("BEGIN EC PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(tls::load_custom(dir.path() / "ec-cert.pem", dir.path() / "ec-key.pem"));
}

TEST_F(CustomFiles, AChainIsServedInFileOrder) {
    ASSERT_TRUE(openssl(dir.path(),
                        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca-key.pem "
                        "-out ca.pem -subj /CN=ca -days 2"));
    ASSERT_TRUE(openssl(dir.path(),
                        "req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf-key.pem "
                        "-out leaf.csr -subj /CN=leaf"));
    ASSERT_TRUE(openssl(dir.path(),
                        "x509 -req -in leaf.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out "
                        "leaf.pem -days 2"));
    write_text(dir.path() / "chain.pem",
               "leading text\n" + read_text(dir.path() / "leaf.pem") + read_text(dir.path() / "ca.pem"));
    const auto loaded = tls::load_custom(dir.path() / "chain.pem", dir.path() / "leaf-key.pem");
    ASSERT_TRUE(loaded) << loaded.error().chain();
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get_extra_chain_certs((*loaded)->context.native_handle(), &extra);
    ASSERT_EQ(sk_X509_num(extra), 1);
    const auto ca = read_cert(dir.path() / "ca.pem");
    EXPECT_EQ(X509_cmp(sk_X509_value(extra, 0), ca.get()), 0);
}

TEST_F(CustomFiles, TheFingerprintSkipsSectionsBeforeTheCertificate) {
    const fs::path mixed = dir.path() / "mixed.pem";
    write_text(mixed, read_text(key) + read_text(cert));
    const auto fingerprint = webui::certificate_fingerprint(mixed);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint, webui::certificate_fingerprint(cert));
    EXPECT_EQ(webui::certificate_fingerprint(key), std::nullopt);
    EXPECT_EQ(webui::certificate_fingerprint(dir.path() / "absent.pem"), std::nullopt);
    // The same digest as openssl computes.
    const std::string theirs = openssl_output(dir.path(), "x509 -in good-cert.pem -noout -fingerprint -sha256");
    EXPECT_NE(theirs.find(*fingerprint), std::string::npos) << theirs;
}

}  // namespace
