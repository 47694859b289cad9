#pragma once

#include "core/errors.h"
#include "core/log.h"
#include "storage/pending_saves.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QFuture>
#include <QPromise>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace halvern {

// How long a failed save waits before it is tried again: `first`, doubling
// up to `longest`.
struct RetryBackOff {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{60000};
};

// Runs one save at a time. Requests made while a save runs collapse into a
// single later save of the newest snapshot, so a flood of changes costs at
// most one running and one waiting snapshot. Each request completes with the
// save that wrote its snapshot or a newer one, and fails only if that fails.
//
// A failed save (a full disk, a locked file) is tried again with back-off
// for as long as the newest snapshot is not written; requests made meanwhile
// join the next attempt. One log line when such a run of failures begins and
// one when it ends. A refused file name is not retried: it fails the same way
// every time. Retries stop when the coalescer goes.
template<typename Snapshot>
class SaveCoalescer {
public:
    using Save = std::function<QCoro::Task<void>(Snapshot)>;

    SaveCoalescer(Save save, QString name, QString channel, RetryBackOff backOff = {})
        : m_state(std::make_shared<State>(std::move(save), std::move(name), std::move(channel), backOff))
    {
    }
    SaveCoalescer(SaveCoalescer &&other) noexcept = default;
    SaveCoalescer &operator=(SaveCoalescer &&other) noexcept
    {
        abandon();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~SaveCoalescer() { abandon(); }

    QFuture<void> request(Snapshot snapshot)
    {
        State &state = *m_state;
        state.pending = std::move(snapshot);
        if (!state.waiting) {
            state.waiting = std::make_shared<QPromise<void>>();
            state.waiting->start();
            PendingSaves::instance().track(state.waiting->future());
        }
        QFuture<void> done = state.waiting->future();
        if (!state.running)
            run(m_state);
        return done;
    }

private:
    struct State {
        State(Save s, QString n, QString c, RetryBackOff b)
            : save(std::move(s)),
              name(std::move(n)),
              channel(std::move(c)),
              backOff(b)
        {
        }
        Save save;
        QString name;
        QString channel;
        RetryBackOff backOff;
        std::optional<Snapshot> pending;
        std::shared_ptr<QPromise<void>> waiting;
        bool running = false;
        bool abandoned = false;
        // The run of failures so far: the newest snapshot not written, the
        // attempts that failed, the wait before the next one, and a
        // completion that quitting waits for.
        std::optional<Snapshot> unsaved;
        int failures = 0;
        std::chrono::milliseconds delay{0};
        std::shared_ptr<QPromise<void>> episode;
        QTimer *wake = nullptr;

        void failed(Snapshot snapshot, std::exception_ptr error)
        {
            const QString reason = errorText(error);
            try {
                std::rethrow_exception(error);
            } catch (const ArgumentError &) {
                log(QLatin1String("save failed, name=") + name + QLatin1String(", error=") + reason, channel);
                return;
            } catch (...) {
            }
            unsaved = std::move(snapshot);
            delay = failures == 0 ? backOff.first : std::min(delay * 2, backOff.longest);
            if (failures++ == 0) {
                log(QLatin1String("save failed, retrying with back-off, name=") + name + QLatin1String(", error=")
                        + reason,
                    channel);
                episode = std::make_shared<QPromise<void>>();
                episode->start();
                PendingSaves::instance().track(episode->future());
            }
        }
        void succeeded()
        {
            unsaved.reset();
            if (failures == 0)
                return;
            log(QLatin1String("saved again, name=") + name + QLatin1String(", failed attempts=")
                    + QString::number(failures),
                channel);
            failures = 0;
            endEpisode();
        }
        void endEpisode()
        {
            if (episode)
                std::exchange(episode, nullptr)->finish();
        }
    };

    void abandon()
    {
        if (!m_state)
            return;
        m_state->abandoned = true;
        if (m_state->wake)
            m_state->wake->start(0);
    }

    // The back-off before the next attempt; cut short when saves must finish
    // now or the coalescer goes.
    static QCoro::Task<> waitBeforeRetry(std::shared_ptr<State> state)
    {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&PendingSaves::instance(), &PendingSaves::hurry, &timer, [&timer] { timer.start(0); });
        state->wake = &timer;
        timer.start(state->delay);
        co_await timer;
        state->wake = nullptr;
    }

    // Holds the state itself, so a store moved meanwhile changes nothing.
    static QCoro::Task<> run(std::shared_ptr<State> state)
    {
        state->running = true;
        while (!state->abandoned && (state->waiting || state->unsaved)) {
            if (state->failures > 0) {
                co_await waitBeforeRetry(state);
                if (state->abandoned)
                    break;
            }
            const std::shared_ptr<QPromise<void>> promise = std::exchange(state->waiting, nullptr);
            Snapshot snapshot = state->pending ? std::move(*state->pending) : std::move(*state->unsaved);
            state->pending.reset();
            std::exception_ptr error;
            try {
                co_await state->save(snapshot);
            } catch (...) {
                error = std::current_exception();
            }
            if (error)
                state->failed(std::move(snapshot), error);
            else
                state->succeeded();
            if (promise) {
                if (error)
                    promise->setException(error);
                promise->finish();
            }
        }
        state->running = false;
        if (state->abandoned) {
            if (state->waiting) {
                state->waiting->setException(std::make_exception_ptr(std::runtime_error("store closed")));
                std::exchange(state->waiting, nullptr)->finish();
            }
            state->endEpisode();
        }
    }

    std::shared_ptr<State> m_state;
};

} // namespace halvern
