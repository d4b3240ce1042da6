// Permission names, sets and the header reader.
#include "plugins/permissions.hpp"

#include "core/detail/database_text.hpp"

namespace plugins {

namespace {

constexpr std::array<std::string_view, permission_count> k_names = {
    "read", "control", "add", "labels", "storage", "remove", "notify", "network", "data", "ui", "execute",
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

using core::detail::trim_whitespace;

// The permission list of one header line, or none when the line is an ordinary comment.
std::optional<std::string_view> permission_list(std::string_view line) {
    line.remove_prefix(2);  // "//"
    while (!line.empty() && (line.front() == '/' || line.front() == '!')) {
        line.remove_prefix(1);
    }
    line = trim_whitespace(line);
    for (std::string_view prefix : {std::string_view("permissions:"), std::string_view("permissions :")}) {
        if (line.starts_with(prefix)) {
            return line.substr(prefix.size());
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view permission_name(Permission permission) noexcept {
    return k_names[static_cast<std::size_t>(permission)];
}

std::optional<Permission> permission_from_name(std::string_view text) noexcept {
    for (const Permission p : all_permissions) {
        if (equal_ignoring_ascii_case(text, permission_name(p))) {
            return p;
        }
    }
    return std::nullopt;
}

std::vector<Permission> PermissionSet::members() const {
    std::vector<Permission> out;
    for (const Permission p : all_permissions) {
        if (contains(p)) {
            out.push_back(p);
        }
    }
    return out;
}

std::vector<std::string> PermissionSet::names() const {
    std::vector<std::string> out;
    for (const Permission p : members()) {
        out.emplace_back(permission_name(p));
    }
    return out;
}

std::string describe_permissions(PermissionSet set) {
    if (set.empty()) {
        return "no permissions";
    }
    std::string out;
    for (const Permission p : set.members()) {
        if (!out.empty()) {
            out += ", ";
        }
        out += permission_name(p);
    }
    return out;
}

Header parse_header(std::string_view script) {
    Header header;
    while (!script.empty()) {
        const std::size_t end = script.find('\n');
        std::string_view line = script.substr(0, end);
        script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        line = trim_whitespace(line);
        if (line.empty()) {
            continue;
        }
        if (!line.starts_with("//")) {
            break;
        }
        const auto list = permission_list(line);
        if (!list) {
            continue;
        }
        std::string_view rest = *list;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view piece = trim_whitespace(rest.substr(0, comma));
            if (!piece.empty()) {
                if (const auto p = permission_from_name(piece)) {
                    header.permissions.insert(*p);
                } else {
                    header.unknown.emplace_back(piece);
                }
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return header;
}

}  // namespace plugins
