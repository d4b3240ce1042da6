// KRPC decoder: never crashes on any datagram, refuses what it cannot answer
// safely, and whatever it accepts is written back by our encoder into bytes that
// decode to the same message again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "swarmkeep/dht/detail/krpc.hpp"

using namespace swarmkeep_dht::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(reinterpret_cast<const std::byte*>(data), size);
    auto message = decode_message(input);
    if (!message) {
        const DecodeFailure& failure = message.error();
        // An error reply is only ever offered to a query with a short transaction id.
        if (failure.reply_tid && (failure.reply_tid->empty() || failure.reply_tid->size() > max_transaction_id_size)) {
            std::abort();
        }
        if (size > max_datagram_size && failure.reply_tid) {
            std::abort();
        }
        return 0;
    }
    if (size > max_datagram_size) {
        std::abort();
    }
    const ByteBuffer encoded = std::visit([](const auto& m) { return encode(m); }, *message);
    if (encoded.empty()) {
        std::abort();
    }
    auto again = decode_message(encoded);
    if (!again || *again != *message) {
        std::abort();
    }
    return 0;
}
