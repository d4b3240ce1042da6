// What serves one connection, plain or TLS: requests one after another until
// the client or the server ends the connection. Every wait has a deadline. The
// plain and the TLS connection are compiled apart (connection.cpp and
// connection_tls.cpp), each a large instantiation of the same templates.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "swarmkeep/base/log.hpp"
#include "webui/server/detail/chunked_body.hpp"
#include "webui/server/detail/server_core.hpp"

namespace webui::detail::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace log = swarmkeep::log;
using tcp = asio::ip::tcp;

inline constexpr std::string_view k_server_target = "ferrowisp_gui::webui";
inline constexpr std::size_t k_header_limit = 32 * 1024;
inline constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;

template <class Stream>
beast::tcp_stream& lowest(Stream& stream) {
    return beast::get_lowest_layer(stream);
}

inline std::optional<std::string> peer_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) {
        return std::nullopt;
    }
    auto address = endpoint.address();
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        v6.scope_id(0);
        return v6.to_string();
    }
    return address.to_string();
}

inline Request to_request(const http::request<http::empty_body>& head, const std::optional<std::string>& peer,
                          const std::string& client) {
    Request request;
    request.method = std::string(head.method_string());
    request.set_target(std::string_view(head.target().data(), head.target().size()));
    for (const auto& field : head) {
        request.headers.add(std::string_view(field.name_string().data(), field.name_string().size()),
                            std::string_view(field.value().data(), field.value().size()));
    }
    request.peer = peer;
    if (!client.empty()) {
        request.client = client;
    }
    return request;
}

inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

template <class Message>
void copy_headers(const Response& response, Message& message) {
    for (const auto& field : response.headers.fields()) {
        message.insert(field.name, field.value);
    }
}

// A small answer the server makes itself before closing (a broken request
// head, a body over the path's own limit).
inline Response server_answer(unsigned status) {
    switch (status) {
    case 413:
        return text_response(status, "request body too large");
    case 431:
        return text_response(status, "request header fields too large");
    case 501:
        return text_response(status, "transfer codings other than chunked are not supported");
    default:
        return text_response(status, "bad request");
    }
}

// The answer to a head whose Transfer-Encoding the server cannot read the body
// of: 501 for a coding other than chunked (gzip, say: reading such a body as
// plain chunks would hand the handler other bytes than were meant), 400 for
// chunked given more than once; none for no coding or chunked alone.
inline std::optional<unsigned> transfer_coding_refusal(const http::request<http::empty_body>& head) {
    std::size_t chunked = 0;
    bool other = false;
    for (auto [field, end] = head.equal_range(http::field::transfer_encoding); field != end; ++field) {
        const std::string_view value(field->value().data(), field->value().size());
        std::size_t start = 0;
        while (start <= value.size()) {
            const auto comma = value.find(',', start);
            std::string_view coding = value.substr(start, comma == std::string_view::npos ? comma : comma - start);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
                coding.remove_prefix(1);
            }
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
                coding.remove_suffix(1);
            }
            if (equal_ignoring_case(coding, "chunked")) {
                ++chunked;
            } else if (!coding.empty()) {
                other = true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    if (other) {
        return 501;
    }
    if (chunked > 1) {
        return 400;
    }
    return std::nullopt;
}

// An answer that turns the client away; see ServerTuning::refused_keep_alive.
inline bool refuses_client(unsigned status) { return status == 401 || status == 403 || status == 421 || status == 429; }

class ConnectionServer {
public:
    ConnectionServer(ServerCore& core, Worker& worker, ConnectionControl& control, std::optional<std::string> peer,
                     std::string client)
        : m_slots(core.slots),
          m_worker(worker),
          m_control(control),
          m_tuning(core.tuning),
          m_peer(std::move(peer)),
          m_client(std::move(client)) {}

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buffer;
        bool first = true;
        for (;;) {
            if (m_worker.stopping) {
                co_return;
            }
            // Until the first byte of a request arrives the connection is only
            // waiting (a stop closes it at once). The first request's head must
            // be complete within the request time-out of the connection's
            // start; a later one must begin within the keep-alive time and be
            // complete within the request time-out of its first byte.
            bool deadline_set = false;
            m_control.evictable = !m_authenticated;
            if (buffer.size() == 0) {
                m_control.phase = Phase::waiting;
                const auto idle = m_refusals > 0 ? m_tuning.refused_keep_alive : m_tuning.keep_alive;
                lowest(stream).expires_after(first ? m_tuning.request_timeout : idle);
                deadline_set = first;
                auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), k_tuple);
                if (ec) {
                    co_return;
                }
                buffer.commit(n);
            }
            first = false;
            m_control.phase = Phase::reading;
            if (!deadline_set) {
                lowest(stream).expires_after(m_tuning.request_timeout);
            }
            const auto outcome = co_await one_request(stream, buffer);
            if (outcome == Outcome::close) {
                co_return;
            }
            if (outcome == Outcome::linger) {
                co_await linger(stream, buffer);
                co_return;
            }
        }
    }

private:
    enum class Outcome : std::uint8_t {
        keep,    // the next request may follow
        close,   // close now
        linger,  // close after draining what the client still sends (its unread body)
    };

    template <class Stream>
    asio::awaitable<Outcome> one_request(Stream& stream, beast::flat_buffer& buffer) {
        http::request_parser<http::empty_body> head;
        head.header_limit(k_header_limit);
        head.body_limit(boost::none);
        auto [ec, _] = co_await http::async_read_header(stream, buffer, head, k_tuple);
        if (ec) {
            if (ec == http::error::header_limit) {
                co_await write_simple(stream, server_answer(431));
            } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message) {
                co_await write_simple(stream, server_answer(400));
            }
            co_return Outcome::close;
        }
        if (const auto refused = transfer_coding_refusal(head.get())) {
            co_await write_simple(stream, server_answer(*refused));
            co_return Outcome::close;
        }
        m_control.phase = Phase::handling;
        Request request = to_request(head.get(), m_peer, m_client);
        if (head.content_length()) {
            request.declared_length = *head.content_length();
        }
        // Read now: reading the body moves the head into another parser.
        const bool client_keeps = head.get().keep_alive();
        const bool body_pending = !head.is_done();
        const App& app = *m_worker.app;

        Response response;
        bool body_left = false;
        bool refused = false;
        // Until a request on it authenticates, the connection may be closed to
        // make room at any point: reading, waiting for a password check, or in
        // a handler that checks credentials itself (the compatibility login).
        if (auto refusal = co_await app.authenticate(request)) {
            response = std::move(*refusal);
            body_left = body_pending;
            refused = true;
        } else {
            note_authenticated(request);
            const BodyLimit limit = app.body_limit(request);
            if (body_pending) {
                const BodyRead read = co_await read_body(stream, buffer, head, request, limit);
                if (read == BodyRead::malformed) {
                    // Where the next request would begin is lost with the framing.
                    co_await write_simple(stream, text_response(400, "malformed chunked body"));
                    co_return Outcome::close;
                }
                body_left = read == BodyRead::left;
            }
            if (limit.own && request.body_state != BodyState::complete) {
                if (request.body_state == BodyState::read_failed) {
                    co_return Outcome::close;
                }
                response = server_answer(413);
            } else {
                try {
                    response = co_await app.respond(request);
                } catch (const boost::system::system_error&) {
                    throw;  // the connection itself failed or was ended
                } catch (const std::exception& e) {
                    // A handler's fault must not cost the client its answer.
                    log::error(k_server_target, "{} {} failed: {}", request.method, request.path, e.what());
                    response = empty_response(500);
                }
            }
        }
        // Any answer to a request that did not authenticate counts: a 405 or a
        // "Fails." keeps a stranger's connection no longer than a 401 does.
        note_authenticated(request);
        m_refusals = (refused || !request.authenticated || refuses_client(response.status)) ? m_refusals + 1 : 0;
        const bool keep = client_keeps && !body_left && !m_worker.stopping && m_refusals < 2;
        const bool written = co_await write_response(stream, request, response, keep);
        if (!written) {
            co_return Outcome::close;
        }
        if (!keep) {
            co_return body_left ? Outcome::linger : Outcome::close;
        }
        co_return Outcome::keep;
    }

    enum class BodyRead : std::uint8_t {
        whole,
        left,       // not read whole (too big, or the read failed): the connection closes after the answer
        malformed,  // a chunked body that breaks the coding
    };

    // Reads the body into the request within the limit.
    template <class Stream>
    asio::awaitable<BodyRead> read_body(Stream& stream, beast::flat_buffer& buffer,
                                        http::request_parser<http::empty_body>& head, Request& request,
                                        BodyLimit limit) {
        if (request.declared_length && *request.declared_length > limit.bytes) {
            request.body_state = BodyState::declared_too_big;
            co_return BodyRead::left;
        }
        if (const std::string* expect = request.headers.find("Expect");
            expect != nullptr && equal_ignoring_case(*expect, "100-continue")) {
            static constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";
            lowest(stream).expires_after(m_tuning.disconnect_timeout);
            auto [ec, _] = co_await asio::async_write(stream, asio::buffer(k_continue), k_tuple);
            if (ec) {
                request.body_state = BodyState::read_failed;
                request.body_error = ec.message();
                co_return BodyRead::left;
            }
        }
        lowest(stream).expires_after(limit.own ? m_tuning.request_timeout : m_tuning.body_timeout);
        if (head.chunked()) {
            co_return co_await read_chunked(stream, buffer, request, limit);
        }
        http::request_parser<http::string_body> full(std::move(head));
        full.body_limit(limit.bytes);
        auto [ec, _] = co_await http::async_read(stream, buffer, full, k_tuple);
        if (ec == http::error::body_limit) {
            request.body_state = BodyState::grew_too_big;
            co_return BodyRead::left;
        }
        if (ec) {
            request.body_state = BodyState::read_failed;
            request.body_error = ec.message();
            co_return BodyRead::left;
        }
        request.body = std::move(full.get().body());
        co_return BodyRead::whole;
    }

    // A chunked body, by our own strict reader: the bytes after the head are
    // the body's, up to where ChunkedBody says it ends.
    template <class Stream>
    asio::awaitable<BodyRead> read_chunked(Stream& stream, beast::flat_buffer& buffer, Request& request,
                                           BodyLimit limit) {
        ChunkedBody chunks(limit.bytes);
        std::string body;
        for (;;) {
            const auto data = buffer.data();
            std::size_t used = 0;
            const auto status =
                chunks.feed(std::string_view(static_cast<const char*>(data.data()), data.size()), body, used);
            buffer.consume(used);
            switch (status) {
            case ChunkedBody::Status::done:
                request.body = std::move(body);
                co_return BodyRead::whole;
            case ChunkedBody::Status::malformed:
                request.body_state = BodyState::read_failed;
                request.body_error = "malformed chunked body";
                co_return BodyRead::malformed;
            case ChunkedBody::Status::too_big:
                request.body_state = BodyState::grew_too_big;
                co_return BodyRead::left;
            case ChunkedBody::Status::more:
                break;
            }
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), k_tuple);
            if (ec) {
                request.body_state = BodyState::read_failed;
                request.body_error = ec.message();
                co_return BodyRead::left;
            }
            buffer.commit(n);
        }
    }

    template <class Stream>
    asio::awaitable<void> write_simple(Stream& stream, Response response) {
        Request none;
        co_await write_response(stream, none, response, false);
    }

    // Writes the answer; false when the connection broke (or a streamed body
    // failed), which ends it.
    template <class Stream>
    asio::awaitable<bool> write_response(Stream& stream, const Request& request, Response& response, bool keep) {
        const bool head_only = request.method == "HEAD";
        if (!response.stream) {
            http::response<http::string_body> message;
            message.result(response.status);
            message.version(11);
            copy_headers(response, message);
            const std::size_t length = response.body.size();
            if (!head_only) {
                message.body() = std::move(response.body);
            }
            const bool no_body_status =
                response.status == 204 || response.status == 304 || (response.status >= 100 && response.status < 200);
            if (!no_body_status && !message.has_content_length()) {
                message.content_length(length);
            }
            message.keep_alive(keep);
            lowest(stream).expires_after(m_tuning.disconnect_timeout);
            auto [ec, _] = co_await http::async_write(stream, message, k_tuple);
            co_return !ec;
        }
        m_control.phase = Phase::streaming;
        http::response<http::empty_body> message;
        message.result(response.status);
        message.version(11);
        copy_headers(response, message);
        const bool chunked = !message.has_content_length();
        if (chunked && !head_only) {
            message.chunked(true);
        }
        message.keep_alive(keep);
        http::response_serializer<http::empty_body> serializer(message);
        lowest(stream).expires_after(m_tuning.disconnect_timeout);
        if (auto [ec, _] = co_await http::async_write_header(stream, serializer, k_tuple); ec) {
            co_return false;
        }
        if (head_only) {
            co_return true;
        }
        for (;;) {
            // No deadline while waiting for the next chunk: the source paces
            // itself (a frame a second, a file as it arrives); a stop ends the wait.
            lowest(stream).expires_never();
            auto chunk = co_await response.stream->next();
            if (!chunk) {
                co_return false;
            }
            if (!*chunk) {
                break;
            }
            if ((*chunk)->empty()) {
                continue;
            }
            lowest(stream).expires_after(m_tuning.disconnect_timeout);
            boost::system::error_code ec;
            if (chunked) {
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(stream, http::make_chunk(asio::buffer(**chunk)), k_tuple);
            } else {
                std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(**chunk), k_tuple);
            }
            if (ec) {
                co_return false;
            }
        }
        if (chunked) {
            lowest(stream).expires_after(m_tuning.disconnect_timeout);
            auto [ec, _] = co_await asio::async_write(stream, http::make_chunk_last(), k_tuple);
            co_return !ec;
        }
        co_return true;
    }

    // Once a request on the connection authenticated, the server keeps it.
    void note_authenticated(const Request& request) {
        if (request.authenticated && !m_authenticated) {
            m_authenticated = true;
            m_control.evictable = false;
            m_slots.authenticated(m_client, m_control);
        }
    }

    // Closing with bytes still unread makes the kernel reset the connection,
    // which can cost the client the answer it was just sent; so what the client
    // still sends is read and dropped first, for at most the disconnect time-out.
    // A lingering connection is answered and done: it may go to make room.
    template <class Stream>
    asio::awaitable<void> linger(Stream& stream, beast::flat_buffer& buffer) {
        m_control.phase = Phase::waiting;
        m_control.evictable = true;
        if constexpr (std::is_same_v<Stream, PlainStream>) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        lowest(stream).expires_after(m_tuning.disconnect_timeout);
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), k_tuple);
            if (ec) {
                co_return;
            }
        }
    }

    ClientSlots& m_slots;
    Worker& m_worker;
    ConnectionControl& m_control;
    const ServerTuning& m_tuning;
    std::optional<std::string> m_peer;
    std::string m_client;
    // Answers in a row that turned the client away.
    unsigned m_refusals = 0;
    // A request on this connection authenticated: the server keeps it.
    bool m_authenticated = false;
};

asio::awaitable<void> run_tls(std::shared_ptr<ServerCore> core, std::shared_ptr<Worker> worker,
                              std::shared_ptr<ConnectionControl> control, tcp::socket socket, std::string client);

}  // namespace webui::detail::connection
