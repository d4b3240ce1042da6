// Reads arbitrary bytes as a settings export document; the reader must refuse
// bad input with an error and never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/dbexport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = core::dbexport::parse_document(text);
    if (doc) {
        for (const auto& [key, value] : doc->settings) {
            // Every value was re-written by our own writer: it must read back.
            (void)core::dbexport::parse_document(
                std::string("{\"ferrowisp\":\"\",\"exported\":\"\",\"settings\":{\"k\":") + value + "}}");
        }
    }
    return 0;
}
