// Cancellation tokens: a token is cancelled once, for good; cancelling a parent
// cancels every child made from it, a child's cancel leaves the parent alone.
// Tasks wait on cancelled() beside their own work, or poll is_cancelled().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace swarmkeep::runtime {

class CancellationToken {
public:
    // A registered callback, removed when this object is destroyed.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&&) noexcept = default;
        ~Registration();

    private:
        friend class CancellationToken;
        struct Impl;
        std::shared_ptr<Impl> m_impl;
    };

    class DropGuard;

    // An object told of the cancel, held weakly by the token: it costs the token one
    // list entry and no registration of its own, for the many small records (one per
    // tracker of every torrent) that only need to hear it. An expired listener is
    // dropped from the list; it never needs to take itself out.
    class Listener {
    public:
        virtual ~Listener() = default;
        // On the cancelling thread, outside the token's lock; must not block.
        virtual void on_cancelled() = 0;
    };

    CancellationToken();

    void cancel() const;
    [[nodiscard]] bool is_cancelled() const noexcept;
    // A new token cancelled together with this one (and on its own).
    [[nodiscard]] CancellationToken child() const;
    // Runs callback once, on the cancelling thread, or at once when already cancelled.
    // The callback must not block.
    [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;
    // Tells listener once, like on_cancel, unless it has expired by then.
    void listen(const std::shared_ptr<Listener>& listener) const;
    // Completes when the token is cancelled; meant for `co_await (work || token.cancelled())`.
    [[nodiscard]] boost::asio::awaitable<void> cancelled() const;
    [[nodiscard]] DropGuard drop_guard() const;

private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

// Cancels its token when destroyed (unless disarmed).
class CancellationToken::DropGuard {
public:
    explicit DropGuard(CancellationToken token) : m_token(std::move(token)) {}
    // A moved-from guard holds nothing (a defaulted move would leave it holding an
    // emptied token that its destructor would then cancel).
    DropGuard(DropGuard&& other) noexcept : m_token(std::exchange(other.m_token, std::nullopt)) {}
    DropGuard& operator=(DropGuard&& other) noexcept {
        if (this != &other) {
            if (m_token) {
                m_token->cancel();
            }
            m_token = std::exchange(other.m_token, std::nullopt);
        }
        return *this;
    }
    ~DropGuard();
    // Gives the token back without cancelling it.
    CancellationToken disarm();
    // The token it cancels; none once disarmed or moved from.
    [[nodiscard]] const std::optional<CancellationToken>& token() const noexcept { return m_token; }

private:
    std::optional<CancellationToken> m_token;
};

inline CancellationToken::DropGuard CancellationToken::drop_guard() const { return DropGuard(*this); }

}  // namespace swarmkeep::runtime
