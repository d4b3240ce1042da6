#include "swarmkeep/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

using swarmkeep::base::Error;
using swarmkeep::base::ErrorKind;
using swarmkeep::base::Result;

TEST(Error, ChainJoinsEveryCauseOutermostFirst) {
    const Error inner = Error::system(ENOENT);
    const Error twice = inner.context("reading C:\\p\\a").context("copying C:\\p");
    EXPECT_EQ(twice.message(), "copying C:\\p");
    EXPECT_EQ(twice.chain(), "copying C:\\p: reading C:\\p\\a: " + inner.message());
    EXPECT_EQ(twice.root().kind(), ErrorKind::system);
    EXPECT_EQ(twice.root().code(), ENOENT);
    ASSERT_NE(twice.find(ErrorKind::system), nullptr);
    EXPECT_EQ(twice.find(ErrorKind::sqlite), nullptr);
}

TEST(Error, WithContextLeavesSuccessAloneAndBuildsNoMessage) {
    bool built = false;
    Result<int> ok = swarmkeep::base::with_context(Result<int>(7), [&] {
        built = true;
        return std::string("never");
    });
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 7);
    EXPECT_FALSE(built);

    Result<int> bad =
        swarmkeep::base::with_context(Result<int>(swarmkeep::base::fail("inner")), [] { return std::string("outer"); });
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().chain(), "outer: inner");
}

TEST(Error, SqliteErrorKeepsItsResultCode) {
    const Error e = Error::sqlite(10, "disk I/O error");
    EXPECT_EQ(e.kind(), ErrorKind::sqlite);
    EXPECT_EQ(e.code(), 10);
    EXPECT_EQ(e.chain(), "disk I/O error");
}
