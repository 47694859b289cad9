// Two call controllers on one media engine, relaying their signaling to each
// other through the event loop: a call on this machine's interfaces.
#pragma once

#include "call/call_controller.h"
#include "common/wait.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace halvern::testing {

struct CallPair {
    QObject relay;
    std::unique_ptr<CallController> caller;
    std::unique_ptr<CallController> callee;
    int failures = 0;                                      // connections either side reported failed
    std::function<void(const SignalingMessage &)> relayed; // sees each message on its way

    explicit CallPair(WebRtcApi &api)
    {
        using namespace std::chrono_literals;
        const auto relayTo = [this](std::unique_ptr<CallController> &peer) {
            return [this, &peer](const SignalingMessage &message) {
                if (relayed)
                    relayed(message);
                QMetaObject::invokeMethod(
                    &relay, [&peer, message] { peer->handleMessage(message); }, Qt::QueuedConnection);
            };
        };
        caller = std::make_unique<CallController>(api, QList<IceServer>(), relayTo(callee), 200ms);
        callee = std::make_unique<CallController>(api, QList<IceServer>(), relayTo(caller), 200ms);
        caller->onConnectionFailed = [this] { ++failures; };
        callee->onConnectionFailed = [this] { ++failures; };
    }
    ~CallPair() { stop(); }

    // The callee first, as its user accepts; returns once both have started.
    void start()
    {
        const QFuture<void> calleeStarted = callee->start(false);
        const QFuture<void> callerStarted = caller->start(true);
        await(calleeStarted);
        await(callerStarted);
    }
    void stop()
    {
        const QFuture<void> callerStopped = caller->stop();
        const QFuture<void> calleeStopped = callee->stop();
        await(callerStopped);
        await(calleeStopped);
    }
    bool bothIn(PeerConnectionState state) const
    {
        return caller->peerConnectionState() == state && callee->peerConnectionState() == state;
    }
};

} // namespace halvern::testing
