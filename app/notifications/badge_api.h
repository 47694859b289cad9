#pragma once

#include "method_channel.h"

#include <QCoroTask>
#include <QString>

namespace halvern {

// The unread count and attention requests for the host program's window.
class BadgeApi {
public:
    virtual ~BadgeApi() = default;
    // Both return at once; failures are logged, never reported.
    virtual void setUnread(int count) = 0;
    virtual void requestAttention() = 0;
};

// BadgeApi over the method channel "halvern/badge" to the host.
class PlatformBadgeApi : public BadgeApi {
public:
    explicit PlatformBadgeApi(BinaryMessenger &messenger);

    void setUnread(int count) override;
    void requestAttention() override;

private:
    QCoro::Task<> invoke(std::string method, EncodableValue arguments);

    MethodChannel m_channel;
    bool m_missingChannelLogged = false;
};

} // namespace halvern
