#pragma once

#include "signaling/signaling_channel.h"

#include <QPromise>
#include <QStringList>

#include <stdexcept>

namespace halvern::testing {

// A transport whose readiness and stream events the test drives by hand.
class ManualChannel final : public SignalingChannel {
public:
    ManualChannel() { m_ready.start(); }
    QFuture<void> ready() const override { return m_ready.future(); }
    void add(const QString &text) override { sent.append(text); }
    void fail(const QString &error)
    {
        m_ready.setException(std::make_exception_ptr(std::runtime_error(error.toStdString())));
        m_ready.finish();
    }
    void open() { m_ready.finish(); }
    QStringList sent;

private:
    QPromise<void> m_ready;
};

} // namespace halvern::testing
