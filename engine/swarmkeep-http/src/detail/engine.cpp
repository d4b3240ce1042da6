// Driving curl's multi-socket interface from Asio.
#include "detail/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <fmt/core.h>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep_http::detail {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
using swarmkeep::base::ErrorKind;

namespace {

constexpr std::string_view k_target = "swarmkeep_http";

Error http_error(Errc code, std::string message) {
    return Error(std::move(message), ErrorKind::http, static_cast<int>(code));
}

Error http_error(Errc code, std::string message, std::string detail) {
    return Error(std::move(message), Error(std::move(detail))).context(std::string()) /* placeholder */;
}

// curl's own words for what went wrong: its error buffer, else the code's text.
std::string detail_of(CURLcode code, const char* errbuf) {
    if (errbuf != nullptr && errbuf[0] != '\0') {
        std::string text(errbuf);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }
    return curl_easy_strerror(code);
}

Error with_detail(Errc errc, std::string message, CURLcode code, const char* errbuf) {
    Error cause(detail_of(code, errbuf));
    Error outer(std::move(message), std::move(cause));
    // Error(context, cause) makes a plain message; rebuild it with the client's code.
    return Error(outer.message(), ErrorKind::http, static_cast<int>(errc)).context(std::string()).root();
}

size_t on_write(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t len = size * count;
    if (len > t->request.max_body_bytes - t->body.size()) {
        t->too_large = true;
        return 0;  // curl aborts the transfer
    }
    t->body.append(data, len);
    return len;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

}  // namespace swarmkeep_http::detail
