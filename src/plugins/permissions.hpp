// What a plugin may do: the eleven permissions, sets of them, the permission
// header a script declares in its leading comment lines, and how a set is
// written in messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugins {

// In value order; every printed list of permissions follows it.
enum class Permission : std::uint8_t {
    read = 0,
    control = 1,
    add = 2,
    labels = 3,
    storage = 4,
    remove = 5,
    notify = 6,
    network = 7,
    data = 8,
    ui = 9,
    execute = 10,
};

inline constexpr std::size_t permission_count = 11;

inline constexpr std::array<Permission, permission_count> all_permissions = {
    Permission::read,    Permission::control, Permission::add,     Permission::labels,
    Permission::storage, Permission::remove,  Permission::notify,  Permission::network,
    Permission::data,    Permission::ui,      Permission::execute,
};

// "read", "control", ... as the header and the grants write them.
[[nodiscard]] std::string_view permission_name(Permission permission) noexcept;

// The permission whose name equals the text when ASCII letter case is ignored.
[[nodiscard]] std::optional<Permission> permission_from_name(std::string_view text) noexcept;

// A set of permissions, each at most once, walked in value order.
class PermissionSet {
public:
    constexpr PermissionSet() noexcept = default;
    constexpr PermissionSet(std::initializer_list<Permission> members) noexcept {
        for (const Permission p : members) {
            insert(p);
        }
    }

    constexpr void insert(Permission p) noexcept { m_bits |= bit(p); }
    [[nodiscard]] constexpr bool contains(Permission p) const noexcept { return (m_bits & bit(p)) != 0; }
    [[nodiscard]] constexpr bool empty() const noexcept { return m_bits == 0; }
    // The members in value order.
    [[nodiscard]] std::vector<Permission> members() const;
    // The member names in value order.
    [[nodiscard]] std::vector<std::string> names() const;

    friend constexpr bool operator==(PermissionSet, PermissionSet) noexcept = default;

private:
    static constexpr std::uint16_t bit(Permission p) noexcept {
        return static_cast<std::uint16_t>(1U << static_cast<unsigned>(p));
    }
    std::uint16_t m_bits = 0;
};

// "no permissions" for the empty set, else the names in value order joined with ", ".
[[nodiscard]] std::string describe_permissions(PermissionSet set);

// What a script's header declares: the permissions it names and the words of its
// permission lines that name none, trimmed, in order of appearance.
struct Header {
    PermissionSet permissions;
    std::vector<std::string> unknown;

    friend bool operator==(const Header&, const Header&) = default;
};

// Reads the permission lines of the script's leading comment ("//! permissions:
// read, notify"), without running anything. The header ends at the first line
// that is neither blank nor a "//" comment; several permission lines add up.
[[nodiscard]] Header parse_header(std::string_view script);

}  // namespace plugins
