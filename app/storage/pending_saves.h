#pragma once

#include <QFuture>
#include <QObject>

#include <chrono>

namespace halvern {

// The saves of every store that have not finished yet, so that quitting and
// the end of a desktop session can wait for them. One per process, on the
// GUI thread.
class PendingSaves : public QObject {
    Q_OBJECT

public:
    static PendingSaves &instance();

    // Counts `save` as pending until it finishes, whether it succeeds or fails.
    void track(const QFuture<void> &save);
    int count() const { return m_count; }

    // Runs the event loop until no save is pending or `limit` has passed;
    // saves waiting to retry go at once. False when some are still pending.
    bool drain(std::chrono::milliseconds limit);

signals:
    // A save waiting before its next attempt should make it now.
    void hurry();
    void idle();

private:
    int m_count = 0;
};

} // namespace halvern
