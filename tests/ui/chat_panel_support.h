#pragma once

// The chat panels over the real application state, for the panel tests.

#include "app_state/app_state_harness.h"
#include "screen_support.h"

#include "ui/chat/direct_chat_panel.h"
#include "ui/chat/lobby_chat_panel.h"
#include "ui/chat/message_list.h"

#include <QAccessible>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace halvern::testing {

// One chat frame with any text, written as the server writes it.
inline void chat(Harness &h, const QString &msgId, const QString &from, const QString &to, const QString &text,
                 const QString &ts = QStringLiteral("2026-01-01T10:00:00Z"))
{
    const QJsonObject frame{{"type", "chat"},  {"msg_id", msgId},
                            {"from_id", from}, {"to", to.isEmpty() ? QJsonValue() : QJsonValue(to)},
                            {"text", text},    {"ts", ts}};
    h.deliver(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

// Waits for the history writes still under way: one finishing after its
// harness is gone would write into a destroyed store. A queued write begins
// only after the one before it ended, so the quiet has to last a moment.
inline void finishWrites(Harness &h)
{
    const auto settled = [&] {
        const QStringList &events = h.files.events;
        return events.filter("begin ").size() == events.filter("end ").size() + events.filter("fail ").size();
    };
    const bool quiet = waitUntil(settled) && (QTest::qWait(20), waitUntil(settled));
    if (!quiet)
        qWarning("history writes still under way");
}

struct PanelFixture {
    Harness h;
    QWidget window;
    ChatPanel *panel = nullptr;

    PanelFixture() { h.signIn(); }
    ~PanelFixture() { finishWrites(h); }
    void openLobby(int width = 600, int height = 400) { open(new LobbyChatPanel(h.state, &window), width, height); }
    void openDirect(const QString &peer, int width = 600, int height = 400)
    {
        open(new DirectChatPanel(h.state, peer, &window), width, height);
    }
    void open(ChatPanel *made, int width, int height)
    {
        panel = made;
        window.resize(width, height);
        panel->resize(width, height);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        settle();
    }
    MessageList *list() const { return panel->messageList(); }
    // Redraws done and every height measured.
    void settle()
    {
        redrawn();
        QVERIFY(waitUntil([&] { return !list()->isMeasuring(); }));
        redrawn();
    }
    int row(const QString &msgId) const { return list()->rowOfKey(list()->keyPrefix() + msgId); }
    QImage shot() const { return list()->viewport()->grab().toImage(); }
};

inline QAccessibleInterface *rowItem(MessageList *list, int row)
{
    QAccessibleInterface *items = QAccessible::queryAccessibleInterface(list);
    return items ? items->child(row) : nullptr;
}

} // namespace halvern::testing
