// Reading PEM files section by section: "-----BEGIN <label>-----", base64
// lines, "-----END <label>-----". Text outside sections is skipped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace webui::detail {

struct PemSection {
    std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
    std::string der;    // the decoded bytes
};

class PemReader {
public:
    explicit PemReader(std::string_view text) : m_text(text) {}
    // The next section, none at the end of the text, or what is wrong with the
    // next one (a begin line without its end line, bad base64).
    [[nodiscard]] std::expected<std::optional<PemSection>, std::string> next();

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

}  // namespace webui::detail
