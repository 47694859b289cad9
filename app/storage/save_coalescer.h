#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QPromise>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace halvern {

// Runs one save at a time. Requests made while a save runs collapse into a
// single later save of the newest snapshot, so a flood of changes costs at
// most one running and one waiting snapshot. Each request completes with the
// save that wrote its snapshot or a newer one, and fails only if that fails.
template<typename Snapshot>
class SaveCoalescer {
public:
    using Save = std::function<QCoro::Task<void>(Snapshot)>;

    explicit SaveCoalescer(Save save) : m_state(std::make_shared<State>(std::move(save))) {}

    QFuture<void> request(Snapshot snapshot)
    {
        State &state = *m_state;
        state.pending = std::move(snapshot);
        if (!state.waiting) {
            state.waiting = std::make_shared<QPromise<void>>();
            state.waiting->start();
        }
        QFuture<void> done = state.waiting->future();
        if (!state.running)
            run(m_state);
        return done;
    }

private:
    struct State {
        explicit State(Save s) : save(std::move(s)) {}
        Save save;
        std::optional<Snapshot> pending;
        std::shared_ptr<QPromise<void>> waiting;
        bool running = false;
    };

    // Holds the state itself, so a store moved or gone meanwhile changes nothing.
    static QCoro::Task<> run(std::shared_ptr<State> state)
    {
        state->running = true;
        while (state->waiting) {
            const std::shared_ptr<QPromise<void>> promise = std::exchange(state->waiting, nullptr);
            Snapshot snapshot = std::move(*state->pending);
            state->pending.reset();
            try {
                co_await state->save(std::move(snapshot));
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        }
        state->running = false;
    }

    std::shared_ptr<State> m_state;
};

} // namespace halvern
