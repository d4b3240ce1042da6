// PEM sections.
#include "webui/server/detail/pem.hpp"

#include "webui/server/detail/base64.hpp"

namespace webui::detail {

namespace {

std::string_view trim(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    return line;
}

// The label of a "-----<word> <label>-----" line.
std::optional<std::string_view> boundary(std::string_view line, std::string_view word) {
    const std::string start = "-----" + std::string(word) + " ";
    if (!line.starts_with(start) || !line.ends_with("-----") || line.size() < start.size() + 5) {
        return std::nullopt;
    }
    return line.substr(start.size(), line.size() - start.size() - 5);
}

}  // namespace

std::expected<std::optional<PemSection>, std::string> PemReader::next() {
    std::optional<std::string> label;
    std::string body;
    while (m_pos < m_text.size()) {
        const auto eol = m_text.find('\n', m_pos);
        const std::string_view raw =
            m_text.substr(m_pos, eol == std::string_view::npos ? std::string_view::npos : eol - m_pos);
        m_pos = eol == std::string_view::npos ? m_text.size() : eol + 1;
        const std::string_view line = trim(raw);
        if (!label) {
            if (const auto begin = boundary(line, "BEGIN")) {
                label = std::string(*begin);
            }
            continue;
        }
        if (const auto end = boundary(line, "END")) {
            if (*end != *label) {
                return std::unexpected("section end \"-----END " + *label + "-----\" missing");
            }
            auto der = decode_base64(body);
            if (!der) {
                return std::unexpected("bad base64 in the " + *label + " section: " + der.error());
            }
            return PemSection{std::move(*label), std::move(*der)};
        }
        body += line;
    }
    if (label) {
        return std::unexpected("section end \"-----END " + *label + "-----\" missing");
    }
    return std::optional<PemSection>{};
}

}  // namespace webui::detail
