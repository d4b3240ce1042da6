// The session's queue of waiting announces: a min-heap by due time and one timer.
#include "swarmkeep/tracker/announce_queue.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace swarmkeep_tracker_comms {

namespace asio = boost::asio;

namespace {

// The timer's wait while no record waits; an add wakes it earlier.
constexpr std::chrono::hours k_idle_wait{24};

}  // namespace

AnnounceQueue::AnnounceQueue(std::shared_ptr<Timer> timer, swarmkeep::runtime::CancellationToken token)
    : m_timer(std::move(timer)), m_token(std::move(token)) {}

std::shared_ptr<AnnounceQueue> AnnounceQueue::start(const asio::any_io_executor& executor, std::shared_ptr<Timer> timer,
                                                    swarmkeep::runtime::CancellationToken token) {
    auto self = std::make_shared<AnnounceQueue>(timer ? std::move(timer) : system_timer(), std::move(token));
    self->m_strand = asio::make_strand(executor);
    auto strand = self->m_strand;
    asio::co_spawn(strand, run(self),
                   asio::bind_cancellation_slot(self->m_wake.slot(),
                                                asio::bind_executor(strand, [self, strand](std::exception_ptr) {
                                                    // The signal outlives the spawn's own frame.
                                                    asio::post(strand, [self] {});
                                                })));
    self->m_stop = self->m_token.on_cancel([weak = std::weak_ptr<AnnounceQueue>(self), strand] {
        asio::post(strand, [weak] {
            if (auto queue = weak.lock()) {
                {
                    const std::lock_guard lock(queue->m_mutex);
                    queue->m_stopped = true;
                }
                queue->m_wake.emit(asio::cancellation_type::terminal);
            }
        });
    });
    return self;
}

asio::awaitable<void> AnnounceQueue::run(std::shared_ptr<AnnounceQueue> self) {
    std::vector<std::shared_ptr<Waiter>> ready;
    for (;;) {
        std::chrono::nanoseconds wait{};
        {
            const std::lock_guard lock(self->m_mutex);
            if (self->m_stopped) {
                break;
            }
            const auto now = self->m_timer->steady_now();
            while (!self->m_heap.empty() && self->m_heap.front().at <= now) {
                ready.push_back(self->m_heap.front().waiter);
                self->take_out(0);
            }
            if (ready.empty()) {
                self->m_sleeping = true;
                self->m_deadline = self->m_heap.empty() ? now + k_idle_wait : self->m_heap.front().at;
                wait = self->m_deadline - now;
            }
        }
        if (!ready.empty()) {
            for (const auto& waiter : ready) {
                waiter->due(waiter);
            }
            ready.clear();
            continue;
        }
        co_await self->m_timer->sleep(wait);
        // Woken early by an earlier record or by the stop: wait again as usual.
        co_await asio::this_coro::reset_cancellation_state();
        const std::lock_guard lock(self->m_mutex);
        self->m_sleeping = false;
    }
    std::vector<Entry> dropped;
    {
        const std::lock_guard lock(self->m_mutex);
        for (const auto& entry : self->m_heap) {
            entry.waiter->m_slot = Waiter::none;
        }
        dropped.swap(self->m_heap);
    }
}

bool AnnounceQueue::add_after(const std::shared_ptr<Waiter>& waiter, std::chrono::nanoseconds delay) {
    const auto at = m_timer->steady_now() + std::chrono::duration_cast<Clock::duration>(delay);
    bool wake_timer = false;
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopped || waiter->cancelled()) {
            return false;
        }
        if (waiter->m_slot == Waiter::none) {
            waiter->m_slot = m_heap.size();
            m_heap.push_back(Entry{at, waiter});
        } else {
            m_heap[waiter->m_slot].at = at;
        }
        place(waiter->m_slot);
        if (m_sleeping && at < m_deadline) {
            // One wake-up per earlier deadline, however many records come before it.
            m_deadline = at;
            wake_timer = true;
        }
    }
    if (wake_timer) {
        wake();
    }
    return true;
}

void AnnounceQueue::remove(Waiter& waiter) {
    std::shared_ptr<Waiter> taken;
    const std::lock_guard lock(m_mutex);
    if (waiter.m_slot != Waiter::none && waiter.m_slot < m_heap.size() &&
        m_heap[waiter.m_slot].waiter.get() == &waiter) {
        // Destroyed after the lock is released: the record may hold what removes others.
        taken = m_heap[waiter.m_slot].waiter;
        take_out(waiter.m_slot);
    }
}

std::size_t AnnounceQueue::size() const {
    const std::lock_guard lock(m_mutex);
    return m_heap.size();
}

std::optional<AnnounceQueue::Clock::time_point> AnnounceQueue::due_at(const Waiter& waiter) const {
    const std::lock_guard lock(m_mutex);
    if (waiter.m_slot == Waiter::none) {
        return std::nullopt;
    }
    return m_heap[waiter.m_slot].at;
}

void AnnounceQueue::wake() {
    asio::post(m_strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->m_wake.emit(asio::cancellation_type::terminal);
        }
    });
}

void AnnounceQueue::swap_slots(std::size_t a, std::size_t b) {
    std::swap(m_heap[a], m_heap[b]);
    m_heap[a].waiter->m_slot = a;
    m_heap[b].waiter->m_slot = b;
}

void AnnounceQueue::place(std::size_t slot) {
    while (slot > 0) {
        const std::size_t parent = (slot - 1) / 2;
        if (!(m_heap[slot].at < m_heap[parent].at)) {
            break;
        }
        swap_slots(slot, parent);
        slot = parent;
    }
    for (;;) {
        const std::size_t left = slot * 2 + 1;
        const std::size_t right = left + 1;
        std::size_t least = slot;
        if (left < m_heap.size() && m_heap[left].at < m_heap[least].at) {
            least = left;
        }
        if (right < m_heap.size() && m_heap[right].at < m_heap[least].at) {
            least = right;
        }
        if (least == slot) {
            return;
        }
        swap_slots(slot, least);
        slot = least;
    }
}

void AnnounceQueue::take_out(std::size_t slot) {
    const std::size_t last = m_heap.size() - 1;
    if (slot != last) {
        swap_slots(slot, last);
    }
    m_heap.back().waiter->m_slot = Waiter::none;
    m_heap.pop_back();
    if (slot < m_heap.size()) {
        place(slot);
    }
}

}  // namespace swarmkeep_tracker_comms
