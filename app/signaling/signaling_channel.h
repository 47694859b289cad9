#pragma once

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>

namespace halvern {

// The transport of one connection attempt.
class SignalingChannel : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Succeeds when the connection stands; fails with the transport's error
    // when it cannot be established.
    virtual QFuture<void> ready() const = 0;
    // Sends one text frame.
    virtual void add(const QString &text) = 0;
    // Stops taking frames from the network while paused: the server's
    // sending stalls instead of the client's memory growing.
    virtual void setReadingPaused(bool paused) { Q_UNUSED(paused); }

signals:
    // The frame stream, for its single listener: frames, then at most an
    // error, then the end.
    void textFrame(const QString &text);
    void binaryFrame(const QByteArray &data);
    void streamError(const QString &error);
    void streamEnded();
    // Outside the stream: the link has gone quiet and may be lost (true),
    // or has been heard from again (false).
    void doubtful(bool doubtful);
};

} // namespace halvern
