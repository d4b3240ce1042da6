// The permission header of a script and how a set of permissions is written.
#include <gtest/gtest.h>

#include "plugins/permissions.hpp"

namespace {

using plugins::Header;
using plugins::Permission;
using plugins::PermissionSet;

// The recognised permissions are compared as a set, so their order in the script is irrelevant,
// while unknown words are compared as a list with order and spelling.
struct HeaderCase {
    const char* name;
    const char* script;
    PermissionSet declared;
    std::vector<std::string> unknown;
};
std::ostream& operator<<(std::ostream& os, const HeaderCase& c) { return os << c.name; }

class ParseHeader : public testing::TestWithParam<HeaderCase> {};

// Works on the script's text alone: no engine, file or approval is involved.
TEST_P(ParseHeader, ReadsTheLeadingComment) {
    const auto header = plugins::parse_header(GetParam().script);
    EXPECT_EQ(header.permissions, GetParam().declared);
    EXPECT_EQ(header.unknown, GetParam().unknown);
}

constexpr Permission R = Permission::read;
constexpr Permission N = Permission::notify;

// Permission names match in any letter case, but the word "permissions" does not: with a capital P
// the line declares nothing. Blank and comment lines may come before the declaration, while the
// first line of code ends the search. Several declarations are joined, so read plus "notify, read"
// gives read and notify. Names must match whole, so "rea" is unknown, and unknown words are
// trimmed but keep their capitals.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseHeader,
    testing::Values(
        HeaderCase{"bang_line_then_code", "//! permissions: read, notify\n\nlet x = 1;\n", {R, N}, {}},
        HeaderCase{"two_slashes", "// permissions: read, notify\n", {R, N}, {}},
        HeaderCase{"three_slashes", "/// permissions: read, notify\n", {R, N}, {}},
        HeaderCase{"space_before_colon", "//! permissions : read, notify\n", {R, N}, {}},
        HeaderCase{"capital_names", "//! permissions: READ, Notify\n", {R, N}, {}},
        HeaderCase{"empty_item", "//! permissions: read,, notify\n", {R, N}, {}},
        HeaderCase{"crlf_lines", "// a plugin\r\n//! permissions: read\r\nfn f() {}\r\n", {R}, {}},
        HeaderCase{"after_a_comment_block", "// Title\n//\n// text\n\n//! permissions: read\n", {R}, {}},
        HeaderCase{"unknown_word", "//! permissions: read, telepathy\n", {R}, {"telepathy"}},
        HeaderCase{"unknown_words_in_order", "//! permissions:  bogus ,read, Other  \n", {R}, {"bogus", "Other"}},
        HeaderCase{"capital_prefix_declares_nothing", "//! Permissions: read\n", {}, {}},
        HeaderCase{"code_first_ends_the_header", "let x = 1;\n//! permissions: read\n", {}, {}},
        HeaderCase{"lines_add_up", "//! permissions: read\n//! permissions: notify, read\n", {R, N}, {}},
        HeaderCase{"leading_blanks", "  \t//! permissions: read\n", {R}, {}},
        HeaderCase{"all_eleven",
                   "//! permissions: execute, ui, data, network, notify, remove, storage, labels, add, control, read",
                   {Permission::read, Permission::control, Permission::add, Permission::labels, Permission::storage,
                    Permission::remove, Permission::notify, Permission::network, Permission::data, Permission::ui,
                    Permission::execute},
                   {}},
        HeaderCase{"prefix_of_a_name_is_unknown", "//! permissions: rea\n", {}, {"rea"}},
        HeaderCase{"empty_script", "", {}, {}}),
    [](const testing::TestParamInfo<HeaderCase>& p) { return std::string(p.param.name); });

// The output order comes from the permissions' values and not from how the set was written, so the
// same set always gives the same text in logs and prompts.
TEST(DescribePermissions, EmptyAndInValueOrder) {
    EXPECT_EQ(plugins::describe_permissions({}), "no permissions");
    EXPECT_EQ(plugins::describe_permissions({N, R}), "read, notify");
    EXPECT_EQ(plugins::describe_permissions({Permission::execute, Permission::network, Permission::add}),
              "add, network, execute");
}

// Compares the full list in order, so adding, renaming or moving a permission fails here. Stored
// approvals and script headers contain these words, so a rename would affect both.
TEST(PermissionNames, AreTheHeaderWords) {
    const std::vector<std::string> expected = {"read",   "control", "add",  "labels", "storage", "remove",
                                               "notify", "network", "data", "ui",     "execute"};
    std::vector<std::string> names;
    for (const auto p : plugins::all_permissions) {
        names.emplace_back(plugins::permission_name(p));
    }
    EXPECT_EQ(names, expected);
    // Lookup ignores letter case but needs the whole word; one letter too many gives no
    // permission, not the nearest one.
    EXPECT_EQ(plugins::permission_from_name("ExEcUtE"), Permission::execute);
    EXPECT_EQ(plugins::permission_from_name("executes"), std::nullopt);
}

}  // namespace
