// The strict reader of chunked request bodies, byte by byte and whole.
#include "webui/server/detail/chunked_body.hpp"

#include <gtest/gtest.h>

namespace {

using webui::detail::ChunkedBody;
using Status = ChunkedBody::Status;

struct ChunkCase {
    std::string name;
    std::string input;
    Status status;
    std::string data;
    std::size_t used;  // of the input, once the body is done
};

void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }

class Chunks : public testing::TestWithParam<ChunkCase> {};

TEST_P(Chunks, ReadWholeOrByteByByte) {
    const auto& c = GetParam();
    ChunkedBody whole(16);
    std::string data;
    std::size_t used = 0;
    EXPECT_EQ(whole.feed(c.input, data, used), c.status);
    EXPECT_EQ(data, c.data);
    if (c.status == Status::done) {
        EXPECT_EQ(used, c.used);
    }
    // The same, one byte at a time.
    ChunkedBody bytes(16);
    std::string pieces;
    Status status = Status::more;
    std::size_t taken = 0;
    for (std::size_t n = 0; n < c.input.size() && status == Status::more; ++n) {
        std::size_t one = 0;
        status = bytes.feed(std::string_view(c.input).substr(n, 1), pieces, one);
        taken += one;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(pieces, c.data);
    if (c.status == Status::done) {
        EXPECT_EQ(taken, c.used);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Chunks,
    testing::Values(
        ChunkCase{"one_chunk", "5\r\nhello\r\n0\r\n\r\n", Status::done, "hello", 15},
        ChunkCase{"the_next_request_is_left", "2\r\nhi\r\n0\r\n\r\nGET / HTTP/1.1\r\n", Status::done, "hi", 12},
        ChunkCase{"upper_case_hex", "A\r\n0123456789\r\n0\r\n\r\n", Status::done, "0123456789", 20},
        ChunkCase{"lower_case_hex", "f\r\n0123456789abcde\r\n0\r\n\r\n", Status::done, "0123456789abcde", 25},
        ChunkCase{"exactly_the_limit", "10\r\n0123456789abcdef\r\n0\r\n\r\n", Status::done, "0123456789abcdef", 27},
        ChunkCase{"over_the_limit", "11\r\n", Status::too_big, "", 4},
        ChunkCase{"over_the_limit_in_two_chunks", "9\r\n012345678\r\n8\r\n", Status::too_big, "012345678", 17},
        ChunkCase{"seventeen_digits", "00000000000000001\r\n", Status::malformed, "", 0},
        ChunkCase{"extension_and_trailers", "3;a=\"b\"\r\nabc\r\n0;x\r\nT: 1\r\nU: 2\r\n\r\n", Status::done, "abc", 33},
        ChunkCase{"unfinished", "3\r\nab", Status::more, "ab", 0},
        ChunkCase{"no_size", "\r\n", Status::malformed, "", 0},
        ChunkCase{"cr_without_lf", "3\rabc", Status::malformed, "", 0},
        ChunkCase{"data_longer_than_said", "3\r\nabcd\r\n", Status::malformed, "abc", 0},
        ChunkCase{"lf_ending_the_trailers", "0\r\n\n", Status::malformed, "", 0},
        ChunkCase{"trailer_without_a_colon", "0\r\nX-Sum 1\r\n\r\n", Status::malformed, "", 0},
        ChunkCase{"trailer_without_a_name", "0\r\n: 1\r\n\r\n", Status::malformed, "", 0},
        ChunkCase{"trailer_name_with_a_blank", "0\r\nX Sum: 1\r\n\r\n", Status::malformed, "", 0},
        ChunkCase{"trailer_with_an_empty_value", "0\r\nX-Sum:\r\n\r\n", Status::done, "", 13}),
    [](const auto& tc) { return tc.param.name; });

}  // namespace
