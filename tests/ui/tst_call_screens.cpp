/*
 * Tests of the incoming-call and in-call screens over a Harness, whose state is driven by server
 * frames delivered as JSON and by a scripted media engine. meetP and callP bring the state to a
 * known point, with P present or a call to P connected. CallFixture shows its screen before the
 * call connects, so the screen follows the state through that change. Each test reads the screen
 * back through its child widgets by shown text, object key, position and accessible name. It
 * checks texts, pixel layout on a 1280x720 screen, light-theme colours and the frames that clicks
 * send.
 */
#include "app_state/app_state_harness.h"
#include "screen_support.h"

#include "ui/common/app_theme.h"
#include "ui/call/call_button.h"
#include "ui/call/call_screen.h"
#include "ui/chat/direct_chat_panel.h"
#include "ui/common/elided_label.h"
#include "ui/call/incoming_screen.h"
#include "ui/common/input_field.h"
#include "ui/call/video_view.h"

#include <QAccessible>
#include <QPainter>
#include <QTest>

#include <algorithm>

using namespace halvern;
using namespace halvern::testing;

// Registering these types lets CallPhase and the snapshot list serve as data-table columns read
// with QFETCH.
Q_DECLARE_METATYPE(halvern::CallPhase)
Q_DECLARE_METATYPE(QList<halvern::StatsSnapshot>)

namespace {

// Every screen here is this size, so the layout numbers below are measured from its edges.
constexpr QSize screenSize(1280, 720);

// The call's buttons, left to right.
QList<CallButton *> controls(const QWidget *screen)
{
    // Sorted by on-screen x, so index 0 is the leftmost button. The tests rely on the order Mute,
    // Camera, Hang up, Chat, or Accept, Reject on the incoming screen.
    QList<CallButton *> buttons = screen->findChildren<CallButton *>();
    std::sort(buttons.begin(), buttons.end(), [](const QWidget *a, const QWidget *b) {
        return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
    });
    return buttons;
}

QStringList labelsOf(const QList<CallButton *> &buttons)
{
    // Reads each button's label child, which is the text shown under its icon.
    QStringList labels;
    for (const CallButton *button : buttons)
        labels.append(button->label()->text());
    return labels;
}

// Texts of the visible labels whose text starts with one of `prefixes`, top to bottom.
QStringList shownLines(const QWidget *root, const QStringList &prefixes)
{
    QList<QLabel *> found;
    for (QLabel *label : root->findChildren<QLabel *>()) {
        const bool wanted = std::any_of(prefixes.begin(), prefixes.end(),
                                        [label](const QString &prefix) { return label->text().startsWith(prefix); });
        if (wanted && label->isVisibleTo(root))
            found.append(label);
    }
    // Ordered top to bottom by position within root, so the result follows the visual order of the
    // lines.
    std::sort(found.begin(), found.end(), [root](const QWidget *a, const QWidget *b) {
        return a->mapTo(root, QPoint()).y() < b->mapTo(root, QPoint()).y();
    });
    QStringList lines;
    for (const QLabel *label : found)
        lines.append(label->text());
    return lines;
}

// The "(" prefix catches the identifier line shown under an alias, such as "(P)".
const QStringList statsPrefixes{"Peer: ", "(", "Connection: ", "Inbound audio bytes: ", "Inbound video bytes: "};

VideoStreamView *videoView(const QWidget *root, bool mirrored)
{
    // A mirrored view is the local preview and an unmirrored one the remote video. Returns the
    // first match, or null.
    for (VideoStreamView *view : root->findChildren<VideoStreamView *>()) {
        if (view->isMirrored() == mirrored)
            return view;
    }
    return nullptr;
}

StatsSnapshot inbound(const QString &kind, QVariantMap values)
{
    // The kind is written into the values, replacing any kind already given.
    values.insert("kind", kind);
    return StatsSnapshot{"inbound-rtp", values};
}

// Signed in, with P present and, when asked, under the alias "Alice".
void meetP(Harness &h, bool alias)
{
    h.signIn();
    // The presence frame lists ME and P, neither busy. The rename is awaited so the alias is
    // stored before any screen reads it.
    h.deliver(R"({"type":"presence","online":[{"id":"ME","busy":false},{"id":"P","busy":false}]})");
    if (alias)
        await(h.state.renamePeer("P", "Alice"));
}

// A connected call placed to P, its media set up by the scripted engine.
void callP(Harness &h, bool alias = false)
{
    meetP(h, alias);
    h.state.placeCall("P");
    h.deliver(R"({"type":"accepted","from_id":"P"})");
    // Waits until the engine journal records the local offer or a media error appears, then
    // requires the call to be connected.
    QVERIFY(waitUntil([&] { return h.api.journal->contains("setLocalDescription:offer") || h.state.mediaError(); }));
    QCOMPARE(toString(h.state.callPhase()), toString(CallPhase::connected));
}

struct CallFixture {
    Harness h;
    CallScreen screen{h.state};

    explicit CallFixture(bool alias = false)
    {
        // The screen is shown before callP so it is already live when the call connects.
        screen.resize(screenSize);
        screen.show();
        callP(h, alias);
        redrawn();
    }
};

} // namespace

class CallScreensTest : public QObject {
    Q_OBJECT

private slots:
    // Pending events are drained after each test so nothing queued by one test runs in the next.
    void cleanup() { drainEvents(); }

    void incomingShowsTheCaller_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<bool>("alias");
        QTest::addColumn<QString>("caller");
        QTest::addColumn<QString>("callerId");
        QTest::newRow("identifier only") << "P" << false << "Incoming call from P"
                                         << "";
        QTest::newRow("alias then identifier") << "P" << true << "Incoming call from Alice"
                                               << "(P)";
        // An empty call column delivers no incoming frame, and the screen names the caller
        // "unknown".
        QTest::newRow("no caller") << "" << false << "Incoming call from unknown"
                                   << "";
    }
    void incomingShowsTheCaller()
    {
        QFETCH(QString, call);
        QFETCH(bool, alias);
        QFETCH(QString, caller);
        QFETCH(QString, callerId);
        Harness h;
        meetP(h, alias);
        if (!call.isEmpty())
            h.deliver(QStringLiteral(R"({"type":"incoming","from_id":"%1","call_id":"c1"})").arg(call));
        IncomingScreen screen(h.state);
        screen.resize(screenSize);
        screen.show();
        redrawn();
        QLabel *name = shownLabel(&screen, caller);
        QVERIFY2(name, qPrintable(caller));
        // The identifier line is taken as the second QLabel child, so this depends on the order
        // the screen creates its labels.
        QLabel *id = screen.findChildren<QLabel *>().value(1);
        QCOMPARE(id->isVisibleTo(&screen), !callerId.isEmpty());
        if (!callerId.isEmpty()) {
            QCOMPARE(id->text(), callerId);
            QCOMPARE(id->font().pixelSize(), 12);
            QCOMPARE(id->palette().color(QPalette::WindowText), AppTheme::light().secondaryOnLight);
            // The identifier line sits below the name line, never overlapping it.
            QVERIFY(id->geometry().top() >= name->geometry().bottom());
        }
        QCOMPARE(name->textFormat(), Qt::PlainText);

        // The buttons sit 24 below the last line, 16 apart, centred.
        const QList<CallButton *> buttons = controls(&screen);
        QCOMPARE(labelsOf(buttons), (QStringList{"Accept", "Reject"}));
        const QLabel *last = callerId.isEmpty() ? name : id;
        // QRect bottom and right are inclusive, hence the extra 1. For example, a label bottom of
        // 275 and a button top of 300 give a gap of 24.
        QCOMPARE(buttons[0]->geometry().top() - last->geometry().bottom() - 1, 24);
        QCOMPARE(buttons[1]->geometry().left() - buttons[0]->geometry().right() - 1, 16);
        // For a centred pair, the left margin plus the right edge plus one equals the screen
        // width; one pixel of slack covers an odd remainder.
        QVERIFY(qAbs(buttons[0]->geometry().left() + buttons[1]->geometry().right() + 1 - screen.width()) <= 1);
        QCOMPARE(accessibleName(buttons[0]), QString("Accept"));
        QCOMPARE(accessibleName(buttons[1]), QString("Reject"));
    }

    void incomingButtonsAnswer_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<CallPhase>("phase");
        QTest::newRow("accept") << "Accept"
                                << "accept" << CallPhase::connected;
        QTest::newRow("reject") << "Reject"
                                << "reject" << CallPhase::idle;
    }
    void incomingButtonsAnswer()
    {
        QFETCH(QString, button);
        QFETCH(QString, sent);
        QFETCH(CallPhase, phase);
        Harness h;
        meetP(h, false);
        h.deliver(R"({"type":"incoming","from_id":"P","call_id":"c1"})");
        IncomingScreen screen(h.state);
        screen.resize(screenSize);
        screen.show();
        redrawn();
        const QList<CallButton *> buttons = controls(&screen);
        // Accept is the leftmost button, Reject the one to its right.
        QTest::mouseClick(buttons[button == "Accept" ? 0 : 1], Qt::LeftButton);
        QCOMPARE(toString(h.state.callPhase()), toString(phase));
        QCOMPARE(h.sentTypes().last(), sent);
        // The answer frame carries the call id "c1" taken from the incoming frame.
        QVERIFY(h.channel->sent.last().contains("\"call_id\":\"c1\""));
    }

    void controlsFollowTheCall_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<bool>("cameraEnabled");
        QTest::addColumn<QString>("preview");
        // In steps, "mute" clicks the first button, "camera" the second and "chat" delivers a
        // message from P. "no camera" makes the camera fail before the screen exists.
        QTest::newRow("start") << QStringList{} << QStringList{"Mute", "Camera off", "Hang up", "Chat"} << true << "";
        QTest::newRow("muted") << QStringList{"mute"} << QStringList{"Unmute", "Camera off", "Hang up", "Chat"} << true
                               << "";
        // A second click on the mute button toggles it back to Mute.
        QTest::newRow("muted twice") << QStringList{"mute", "mute"}
                                     << QStringList{"Mute", "Camera off", "Hang up", "Chat"} << true << "";
        QTest::newRow("camera off") << QStringList{"camera"} << QStringList{"Mute", "Camera on", "Hang up", "Chat"}
                                    << true << "Camera off";
        QTest::newRow("no camera") << QStringList{"no camera"} << QStringList{"Mute", "Camera off", "Hang up", "Chat"}
                                   << false << "No camera";
        // Two unread messages show as a count in the chat button's label.
        QTest::newRow("two unread") << QStringList{"chat", "chat"}
                                    << QStringList{"Mute", "Camera off", "Hang up", "Chat (2)"} << true << "";
    }
    void controlsFollowTheCall()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, labels);
        QFETCH(bool, cameraEnabled);
        QFETCH(QString, preview);
        Harness h;
        if (steps.contains("no camera"))
            h.api.cameraError = "NotFoundError: no camera";
        CallScreen screen(h.state);
        screen.resize(screenSize);
        screen.show();
        callP(h);
        int chats = 0;
        for (const QString &step : steps) {
            if (step == "mute")
                controls(&screen)[0]->click();
            else if (step == "camera")
                controls(&screen)[1]->click();
            else if (step == "chat")
                h.chat(QStringLiteral("m%1").arg(++chats), "P", "ME");
        }
        redrawn();

        const QList<CallButton *> buttons = controls(&screen);
        QCOMPARE(labelsOf(buttons), labels);
        for (CallButton *button : buttons)
            QCOMPARE(accessibleName(button), button->label()->text());
        // Only the camera button turns off, and only when no camera is found; the other three stay
        // enabled.
        QCOMPARE(buttons[1]->isEnabled(), cameraEnabled);
        QVERIFY(buttons[0]->isEnabled() && buttons[2]->isEnabled() && buttons[3]->isEnabled());
        QCOMPARE(h.state.isMuted(), labels[0] == "Unmute");

        // The chat button and, while it shows a count, its label carry their keys.
        QCOMPARE(element<CallButton>(&screen, "call-chat-toggle"), buttons[3]);
        QLabel *unread = element<QLabel>(&screen, "call-chat-unread");
        // The unread label exists only after a message has arrived.
        QCOMPARE(unread != nullptr, chats > 0);
        if (unread)
            QCOMPARE(unread->text(), labels[3]);

        // The preview shows the mirrored camera, or says why it cannot.
        VideoStreamView *local = videoView(&screen, true);
        QVERIFY(local);
        // The preview video is visible only when no placeholder text replaces it.
        QCOMPARE(local->isVisibleTo(&screen), preview.isEmpty());
        const QWidget *box = local->parentWidget();
        for (const QString &text : QStringList{"No camera", "Camera off"})
            QCOMPARE(shownLabel(box, text) != nullptr, text == preview);
        if (!preview.isEmpty())
            QCOMPARE(shownLabel(box, preview)->palette().color(QPalette::WindowText),
                     AppTheme::light().callPlaceholder);
        const QString warning = "No camera was found on this device. Continuing with audio only.";
        QCOMPARE(shownLabel(&screen, warning) != nullptr, preview == "No camera");
    }

    void buttonsCallTheState()
    {
        CallFixture f;
        // Opening the chat completes asynchronously, hence the wait; closing is checked at once.
        controls(&f.screen)[3]->click();
        QVERIFY(waitUntil([&] { return f.h.state.callChatOpen(); }));
        controls(&f.screen)[3]->click();
        QVERIFY(!f.h.state.callChatOpen());
        // streams[0] is the local stream: the camera button clears its video flag and the mute
        // button sets audioMuted.
        QVERIFY(f.h.api.streams[0]->videoEnabled);
        controls(&f.screen)[1]->click();
        QVERIFY(!f.h.api.streams[0]->videoEnabled);
        controls(&f.screen)[0]->click();
        QVERIFY(f.h.api.streams[0]->audioMuted);
        // Hanging up returns the state to idle, and the last frame sent is "hangup".
        controls(&f.screen)[2]->click();
        QCOMPARE(toString(f.h.state.callPhase()), toString(CallPhase::idle));
        QCOMPARE(f.h.sentTypes().last(), QString("hangup"));
    }

    void layersArePlaced_data()
    {
        QTest::addColumn<bool>("chatOpen");
        QTest::newRow("chat closed") << false;
        QTest::newRow("chat open") << true;
    }
    void layersArePlaced()
    {
        QFETCH(bool, chatOpen);
        Harness h;
        // A missing camera gives the amber sentence and the "No camera" placeholder, so both error
        // lines and the placeholder are present.
        h.api.cameraError = "NotFoundError: no camera";
        // A media error that leaves the call up (a microphone failure ends it).
        h.api.rendererError = "no texture";
        CallScreen screen(h.state);
        screen.resize(screenSize);
        screen.show();
        callP(h);
        if (chatOpen) {
            h.state.toggleCallChat();
            QVERIFY(waitUntil([&] { return screen.findChild<DirectChatPanel *>(); }));
        }
        redrawn();
        // With the chat open, the preview and the error column move up by 264. With the chat
        // closed the preview's top is 720-96-135 = 489 and its left is 1280-16-180 = 1084; with
        // the chat open its top is 225.
        const int x = chatOpen ? 264 : 0;
        const int width = screenSize.width();
        const int height = screenSize.height();

        const QWidget *preview = shownLabel(&screen, "No camera")->parentWidget();
        QCOMPARE(preview->geometry(), QRect(width - 16 - 180, height - 96 - x - 135, 180, 135));

        // The error column: red media error first, then the amber camera sentence.
        const QStringList errors = shownLines(&screen, {"Could not start the video preview: ", "No camera was found"});
        QCOMPARE(errors, (QStringList{"Could not start the video preview: no texture",
                                      "No camera was found on this device. Continuing with audio only."}));
        QLabel *red = shownLabel(&screen, errors[0]);
        QLabel *amber = shownLabel(&screen, errors[1]);
        QCOMPARE(red->palette().color(QPalette::WindowText), AppTheme::light().callError);
        QCOMPARE(amber->palette().color(QPalette::WindowText), AppTheme::light().callWarning);
        const QWidget *column = red->parentWidget();
        QCOMPARE(column->geometry().left(), 16);
        QCOMPARE(column->geometry().right(), width - 16 - 1);
        // The column ends 64 above the bottom: at row 655 with the chat closed, or 391 with it
        // open.
        QCOMPARE(column->geometry().bottom(), height - 64 - x - 1);
        // The amber line lies inside the column's height, so neither line is clipped.
        QVERIFY(amber->geometry().bottom() <= column->height());
        QCOMPARE(accessibleName(red), errors[0]);

        // Controls: centred, 16 above the bottom, 16 apart.
        const QList<CallButton *> buttons = controls(&screen);
        const QWidget *row = buttons[0]->parentWidget();
        // The control row ends 16 above the bottom edge, at row 703.
        QCOMPARE(row->geometry().bottom(), height - 16 - 1);
        QVERIFY(qAbs(row->geometry().left() + row->geometry().right() + 1 - width) <= 1);
        for (int i = 1; i < buttons.size(); ++i)
            QCOMPARE(buttons[i]->geometry().left() - buttons[i - 1]->geometry().right() - 1, 16);

        // Statistics at (16, 16).
        const QLabel *peerLine = shownLabel(&screen, "Peer: P");
        QVERIFY(peerLine);
        QCOMPARE(peerLine->parentWidget()->pos(), QPoint(16, 16));
        // The statistics box is at (16,16), and its first line is inset (8,8) within it.
        QCOMPARE(peerLine->pos(), QPoint(8, 8));

        // The chat: full width, 240 high, 80 above the bottom, below the controls only.
        DirectChatPanel *panel = screen.findChild<DirectChatPanel *>();
        QCOMPARE(panel != nullptr, chatOpen);
        if (panel) {
            QCOMPARE(panel->peerId(), QString("P"));
            // The chat frame spans rows 400 to 639 over the full width. The panel is inset 5 on
            // each side, giving 1270x230.
            QCOMPARE(panel->parentWidget()->geometry(), QRect(0, height - 80 - 240, width, 240));
            QCOMPARE(panel->geometry(), QRect(5, 5, width - 10, 230));
            // A point in the middle of the chat frame hits the panel, so the panel takes input
            // there.
            QVERIFY(panel->isAncestorOf(screen.childAt(width / 2, height - 80 - 120)));
            // The first button's centre still hits that button or one of its children, so the chat
            // frame does not cover the controls.
            QVERIFY(buttons[0]->isAncestorOf(screen.childAt(buttons[0]->mapTo(&screen, buttons[0]->rect().center())))
                    || screen.childAt(buttons[0]->mapTo(&screen, buttons[0]->rect().center())) == buttons[0]);
        }
    }

    // A name from the network or an alias stays on one line where it stands in
    // a sentence: breaks become spaces and bidi controls a visible sign, so it
    // can neither add a line nor reorder the words around it.
    void namesStayOnOneLine_data()
    {
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("shown");
        QTest::newRow("line feed") << QString::fromUtf8("Al\nice") << "Al ice";
        // A carriage return and a line feed each become a space, which gives two spaces here.
        QTest::newRow("carriage return") << QString::fromUtf8("Al\r\nice") << "Al  ice";
        QTest::newRow("line separator") << QString::fromUtf8("Al\u2028ice") << "Al ice";
        QTest::newRow("paragraph separator") << QString::fromUtf8("Al\u2029ice") << "Al ice";
        // Bidi controls, like the override here, are each replaced by a dotted circle, U+25CC.
        QTest::newRow("right-to-left override") << QString::fromUtf8("\u202Eecila") << QString::fromUtf8("\u25CCecila");
        QTest::newRow("isolate left open") << QString::fromUtf8("Al\u2067ice") << QString::fromUtf8("Al\u25CCice");
        QTest::newRow("right-to-left mark") << QString::fromUtf8("Alice\u200F") << QString::fromUtf8("Alice\u25CC");
        QTest::newRow("plain") << "Alice"
                               << "Alice";
    }
    void namesStayOnOneLine()
    {
        QFETCH(QString, alias);
        QFETCH(QString, shown);
        Harness h;
        meetP(h, false);
        await(h.state.renamePeer("P", alias));
        // The stored alias keeps the raw text; only its display is changed.
        QCOMPARE(h.state.aliasOf("P").value_or(QString()), alias);

        h.deliver(R"({"type":"incoming","from_id":"P","call_id":"c1"})");
        {
            IncomingScreen incoming(h.state);
            incoming.resize(screenSize);
            incoming.show();
            redrawn();
            QVERIFY(shownLabel(&incoming, "Incoming call from " + shown));
            // The incoming call is rejected before its screen goes, so placing the call below
            // starts from idle.
            h.state.rejectIncoming();
        }

        CallScreen screen(h.state);
        screen.resize(screenSize);
        screen.show();
        h.state.placeCall("P");
        h.deliver(R"({"type":"accepted","from_id":"P"})");
        QCOMPARE(toString(h.state.callPhase()), toString(CallPhase::connected));
        redrawn();
        // The label is found by its raw text, "Peer: " followed by the unchanged alias, while
        // shownText gives the cleaned line that is drawn.
        const auto *peerLine = qobject_cast<ElidedLabel *>(shownLabel(&screen, "Peer: " + alias));
        QVERIFY(peerLine);
        QCOMPARE(peerLine->shownText(), "Peer: " + shown);
    }

    // The chat's corners are painted, not cut by a mask in logical pixels: at
    // any scale the curve is as smooth as the screen allows.
    void chatCornersArePainted()
    {
        CallFixture f;
        element<CallButton>(&f.screen, "call-chat-toggle")->click();
        QVERIFY(waitUntil([&] { return f.screen.findChild<DirectChatPanel *>(); }));
        QWidget *frame = f.screen.findChild<DirectChatPanel *>()->parentWidget();
        // An empty mask means the rounded corners come from painting alone.
        QVERIFY(frame->mask().isEmpty());
        const QSize corner(16, 16);
        // The corner is checked at a fractional ratio and at a whole one.
        for (const qreal ratio : {1.5, 2.0}) {
            const QImage drawn = renderedAt(frame, corner, ratio, Qt::black);
            QImage smooth = imageAt(corner, ratio, Qt::black);
            QPainter painter(&smooth);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppTheme::light().background);
            // The reference is an antialiased rounded rectangle of radius 14 in the background
            // colour over black. Each pixel of the render may differ from it by at most 24, summed
            // over red, green and blue.
            painter.drawRoundedRect(QRectF(frame->rect()), 14, 14);
            painter.end();
            QCOMPARE(differingPixels(drawn, smooth, 24), 0);
            // The curve blends into what lies behind it.
            int partial = 0;
            for (int y = 0; y < drawn.height(); ++y) {
                for (int x = 0; x < drawn.width(); ++x) {
                    const int red = drawn.pixelColor(x, y).red();
                    // Pixels whose red lies strictly between black and the background are blended
                    // edge pixels. At ratio 2 the image is 32 pixels wide, so at least 16 must be
                    // blended; at ratio 1.5 it is 24 wide and at least 12.
                    partial += red > 0 && red < AppTheme::light().background.red();
                }
            }
            QVERIFY(partial >= drawn.width() / 2);
        }
    }

    // The chat keeps its draft while it stays open; closing it or the end of the call discards it.
    void chatPanelLivesWhileOpen()
    {
        CallFixture f;
        CallButton *toggle = element<CallButton>(&f.screen, "call-chat-toggle");
        toggle->click();
        QVERIFY(waitUntil([&] { return f.screen.findChild<DirectChatPanel *>(); }));
        DirectChatPanel *panel = f.screen.findChild<DirectChatPanel *>();
        panel->inputField()->setText("draft");
        // A message arrives while the draft is typed, to show that new messages do not rebuild the
        // panel.
        f.h.chat("m1", "P", "ME");
        redrawn();
        QCOMPARE(f.screen.findChild<DirectChatPanel *>(), panel);
        QCOMPARE(panel->inputField()->text(), QString("draft"));
        // While the panel is open, an arriving message adds no unread count to the button.
        QCOMPARE(toggle->label()->text(), QString("Chat"));

        toggle->click();
        redrawn();
        QVERIFY(!f.screen.findChild<DirectChatPanel *>());
        toggle->click();
        QVERIFY(waitUntil([&] { return f.screen.findChild<DirectChatPanel *>(); }));
        // Reopening builds a new panel, so the draft is gone.
        QVERIFY(f.screen.findChild<DirectChatPanel *>()->inputField()->text().isEmpty());

        // Ending the call removes the chat panel too.
        f.h.state.hangUp();
        redrawn();
        QVERIFY(!f.screen.findChild<DirectChatPanel *>());
    }

    // A camera failure leaves the call going with audio, the preview and the amber sentence saying why.
    void cameraFailuresShowTheirSentence_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("sentence");
        // Each kind of camera error maps to its own amber sentence.
        QTest::newRow("no camera") << "NotFoundError: nothing there"
                                   << "No camera was found on this device. Continuing with audio only.";
        QTest::newRow("denied") << "NotAllowedError: Permission denied"
                                << "Camera access was denied. Continuing with audio only.";
        QTest::newRow("unavailable") << "Could not start video source"
                                     << "The camera is unavailable right now. Continuing with audio only.";
    }
    void cameraFailuresShowTheirSentence()
    {
        QFETCH(QString, error);
        QFETCH(QString, sentence);
        Harness h;
        h.api.cameraError = error;
        CallScreen screen(h.state);
        screen.resize(screenSize);
        screen.show();
        callP(h);
        redrawn();
        QCOMPARE(toString(h.state.callPhase()), toString(CallPhase::connected));
        // A camera failure is not a media error, so the call stays connected.
        QVERIFY(!h.state.mediaError());
        // Exactly one of the three sentences is shown, the one for this error.
        QCOMPARE(shownLines(&screen, {"No camera was", "Camera access", "The camera is"}), QStringList{sentence});
        QCOMPARE(shownLabel(&screen, sentence)->palette().color(QPalette::WindowText), AppTheme::light().callWarning);
        QVERIFY(shownLabel(videoView(&screen, true)->parentWidget(), "No camera"));
        // With no working camera, the camera button is disabled.
        QVERIFY(!controls(&screen)[1]->isEnabled());
    }

    void statisticsFollowTheSamples_data()
    {
        QTest::addColumn<bool>("alias");
        QTest::addColumn<QList<StatsSnapshot>>("sample");
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        // Before any sample arrives, each count shows an em dash and the connection reads
        // newConnection.
        const QStringList none{"Peer: P", "Connection: newConnection", "Inbound audio bytes: \u2014",
                               "Inbound video bytes: \u2014, frames: \u2014"};
        QTest::newRow("both kinds") << false
                                    << QList<StatsSnapshot>{inbound("audio", {{"bytesReceived", 1200}}),
                                                            inbound("video",
                                                                    {{"bytesReceived", 50000}, {"framesDecoded", 42}})}
                                    << none
                                    << QStringList{"Peer: P", "Connection: connected", "Inbound audio bytes: 1200",
                                                   "Inbound video bytes: 50000, frames: 42"};
        // A video sample without framesDecoded shows a dash for frames, and audio stays a dash
        // because no audio sample is given.
        QTest::newRow("video without frames, alias")
            << true << QList<StatsSnapshot>{inbound("video", {{"bytesReceived", 7}})}
            << QStringList{"Peer: Alice", "(P)", "Connection: newConnection", "Inbound audio bytes: \u2014",
                           "Inbound video bytes: \u2014, frames: \u2014"}
            << QStringList{"Peer: Alice", "(P)", "Connection: connected", "Inbound audio bytes: \u2014",
                           "Inbound video bytes: 7, frames: \u2014"};
    }
    void statisticsFollowTheSamples()
    {
        QFETCH(bool, alias);
        QFETCH(QList<StatsSnapshot>, sample);
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        CallFixture f(alias);
        QCOMPARE(shownLines(&f.screen, statsPrefixes), before);
        // The sample is set before the connection state changes, so the connected update reads the
        // new values.
        f.h.api.connections[0]->stats = sample;
        f.h.api.connections[0]->onConnectionState(PeerConnectionState::connected);
        QVERIFY(waitUntil([&] {
            // Each poll redraws first, because the statistics lines may update only after queued
            // events run.
            redrawn();
            return shownLines(&f.screen, statsPrefixes) == after;
        }));
        for (const QString &line : after) {
            QLabel *label = shownLabel(&f.screen, line);
            QCOMPARE(accessibleName(label), line);
            // Every statistics line is read aloud as its text and drawn in the statistics colour.
            QCOMPARE(label->palette().color(QPalette::WindowText), AppTheme::light().statsText);
        }
    }

    void remoteVideoWaitsForATexture()
    {
        CallFixture f;
        VideoStreamView *remote = videoView(&f.screen, false);
        // The remote view fills the whole screen.
        QCOMPARE(remote->geometry(), f.screen.rect());
        QVERIFY(shownLabel(remote, "Waiting for video\u2026"));
        // The scripted engine's renderer has a texture but is not the engine's.
        f.h.api.connections[0]->onRemoteStream(std::make_shared<FakeRemoteStream>(true));
        redrawn();
        QVERIFY(f.h.state.hasRemoteVideo());
        QVERIFY(f.h.state.remoteRenderer()->textureId());
        QVERIFY(!remote->textureId());
        QVERIFY(shownLabel(remote, "Waiting for video\u2026"));
        // The local preview has no texture either.
        QVERIFY(!videoView(&f.screen, true)->textureId());
    }
};

QTEST_MAIN(CallScreensTest)
#include "tst_call_screens.moc"
