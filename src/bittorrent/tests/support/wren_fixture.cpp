/*
 * Builds a SQLite file with four fixed tables and fills it from the caller's statements, whose
 * values sql_text and sql_blob can quote.
 */
#include "support/wren_fixture.hpp"

#include <gtest/gtest.h>

#include "core/sqlite.hpp"

namespace fw_test {

void make_wrenfield(const std::filesystem::path& file, const std::vector<std::string>& statements) {
    std::filesystem::create_directories(file.parent_path());
    auto db = core::sqlite::Connection::open(file);
    // A failed ASSERT_TRUE returns from this function only; the calling test runs on unless it
    // checks for the failure.
    ASSERT_TRUE(db) << db.error().chain();
    // Plain "create table" fails if the table exists, so the file must not already hold these.
    ASSERT_TRUE(
        db->exec("create table torrent (info_hash text primary key, queue_position integer, label_id integer);"
                 "create table torrent_magnet_uri (info_hash text, magnet_uri text, save_path text);"
                 "create table torrent_resume_data (info_hash text, resume_data blob);"
                 "create table setting (key text primary key, value text, default_value text);"));
    for (const auto& sql : statements) {
        ASSERT_TRUE(db->exec(sql)) << sql;
    }
}

std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        // SQL escapes a quote by doubling it: it's becomes 'it''s'.
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

std::string sql_blob(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "x'";
    for (const char c : bytes) {
        // Where char is signed, byte 0xff would give a negative index without the cast; with it,
        // the digits are "ff".
        out += hex[static_cast<unsigned char>(c) >> 4];
        out += hex[static_cast<unsigned char>(c) & 15];
    }
    return out + "'";
}

}  // namespace fw_test
