// A direct conversation of 1,000 messages of mixed lengths with emoji, in the
// real application state signed in to a loopback server. Times, in a real
// event loop: opening the panel until its first frame is painted, appending
// one message until it is painted, resizing the window width until the
// frame is painted and until every height is exact, and one paint of a
// viewport full of bubbles. Prints the heap the panel holds beyond the model.

#include "common/bench_state.h"
#include "common/figures.h"
#include "common/wait.h"
#include "core/log.h"
#include "ui/chat/direct_chat_panel.h"
#include "ui/chat/message_list.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollBar>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace halvern;
using bench::maximum;
using bench::median;
using bench::waitFor;

namespace {

constexpr int messageCount = 1000;
const QString peer = QStringLiteral("P00001");

// Words, now and then an emoji, a long paragraph or a line break.
QString messageText(quint32 &seed)
{
    static const QStringList words{"hello", "meeting",  "tomorrow", "the",    "and",    "call",
                                   "later", "document", "review",   "thanks", "coffee", "at",
                                   "nine",  "maybe",    "we",       "could",  "try"};
    static const QStringList emoji{"👍", "🎉", "😀", "👨‍👩‍👧", "🙂", "❤️"};
    const auto next = [&seed](quint32 bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    const quint32 kind = next(100);
    const quint32 length = kind < 60   ? 2 + next(8)
                           : kind < 90 ? 15 + next(30)
                           : kind < 98 ? 60 + next(100)
                                       : 400 + next(300);
    QString text;
    for (quint32 w = 0; w < length; ++w) {
        if (w > 0)
            text += next(40) == 0 ? QLatin1Char('\n') : QLatin1Char(' ');
        const QStringList &from = next(20) == 0 ? emoji : words;
        text += from[qsizetype(next(quint32(from.size())))];
    }
    if (next(4) == 0)
        text += QLatin1Char(' ') + emoji[qsizetype(next(quint32(emoji.size())))];
    return text;
}

// Times from a start to the end of the next paint of `widget` for which
// `ready` holds: the paint is seen, and a call queued behind it stops the clock.
class PaintClock : public QObject {
public:
    PaintClock(QWidget *widget, std::function<bool()> ready) : m_ready(std::move(ready))
    {
        widget->installEventFilter(this);
    }

    void start()
    {
        m_done = false;
        m_clock.start();
    }
    // Milliseconds from start() to the painted frame.
    double wait()
    {
        waitFor([&] { return m_done; });
        return m_elapsedMs;
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_done && m_ready()) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_elapsedMs = double(m_clock.nsecsElapsed()) / 1e6;
                    m_done = true;
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    std::function<bool()> m_ready;
    QElapsedTimer m_clock;
    double m_elapsedMs = 0;
    bool m_done = true;
};

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    setLogHandler([](const QString &, const QString &) {});

    bench::BenchState b;
    AppState &state = b.state;
    QList<ChatMessage> stored;
    quint32 seed = 7;
    for (int i = 0; i < messageCount; ++i) {
        const bool mine = i % 3 == 0;
        const QString me = QStringLiteral("ME0000");
        stored.append(ChatMessage(QStringLiteral("m%1").arg(i), mine ? me : peer, mine ? peer : me, messageText(seed),
                                  UtcTime{1'767'000'000'000'000 + qint64(i) * 60'000'000},
                                  mine ? ChatStatus::delivered : ChatStatus::accepted));
    }
    ChatHistoryStore conversation = b.profile.lobby.forPeer(peer);
    testing::await(conversation.save(stored));
    if (!b.signIn(QStringLiteral("ME0000")) || state.conversation(peer).size() != messageCount)
        return 1;

    QWidget window;
    window.resize(800, 900);
    window.show();
    waitFor([] { return false; }, 200);

    // Connected before any panel: queued ahead of a panel's redraw.
    QElapsedTimer redrawClock;
    QObject::connect(&state, &AppState::changed, &window, [&] {
        QMetaObject::invokeMethod(
            &window, [&] { redrawClock.start(); }, Qt::QueuedConnection);
    });

    // Opening: panel creation to the first frame with the messages in it.
    std::vector<double> opens;
    std::vector<double> exact;
    DirectChatPanel *panel = nullptr;
    size_t heapBefore = 0;
    size_t heapOpened = 0;
    for (int run = 0; run < 21; ++run) {
        delete panel;
        testing::drainEvents();
        heapBefore = heapInUse();
        QElapsedTimer clock;
        clock.start();
        panel = new DirectChatPanel(state, peer, &window);
        MessageList *list = panel->messageList();
        PaintClock painted(list->viewport(), [list] { return list->count() == messageCount; });
        painted.start();
        panel->resize(window.size());
        panel->show();
        opens.push_back(painted.wait());
        waitFor([list] { return !list->isMeasuring(); });
        exact.push_back(double(clock.nsecsElapsed()) / 1e6);
        heapOpened = heapInUse();
    }
    MessageList *list = panel->messageList();
    const double coldOpen = opens.front();
    opens.erase(opens.begin());

    // Paint of one viewport, at positions across the list: the first paint
    // after a jump lays out the rows that came on screen, the next ones reuse them.
    std::vector<double> firstPaints;
    std::vector<double> paints;
    QScrollBar *bar = list->verticalScrollBar();
    for (int step = 0; step <= 40; ++step) {
        bar->setValue(bar->maximum() * step / 40);
        for (int k = 0; k < 4; ++k) {
            QElapsedTimer clock;
            clock.start();
            list->viewport()->repaint();
            (k == 0 ? firstPaints : paints).push_back(double(clock.nsecsElapsed()) / 1e6);
        }
    }
    list->scrollToEnd();
    waitFor([] { return false; }, 50);
    const size_t heapScrolled = heapInUse();

    // Appending one message. The panel's redraw (re-read, compare, lay out,
    // jump to the end) is timed by calls queued right before and after it,
    // the paint by a repaint of the viewport; the whole from the state's
    // operation to the painted frame also holds the client's own work.
    std::vector<double> appendRedraws;
    std::vector<double> appendPaints;
    std::vector<double> appendFrames;
    QObject::connect(&state, &AppState::changed, list, [&] {
        QMetaObject::invokeMethod(
            list, [&] { appendRedraws.push_back(double(redrawClock.nsecsElapsed()) / 1e6); }, Qt::QueuedConnection);
    });
    PaintClock appended(list->viewport(), [] { return true; });
    for (int round = 0; round < 100; ++round) {
        const int before = list->count();
        appended.start();
        if (!state.sendDirectMessage(peer, QStringLiteral("appended message %1 👍").arg(round)))
            return 1;
        appendFrames.push_back(appended.wait());
        QElapsedTimer clock;
        clock.start();
        list->viewport()->repaint();
        appendPaints.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (list->count() != before + 1 || !list->isAtEnd())
            return 1;
    }

    // Resizing the width, to the painted frame and until every height is exact.
    std::vector<double> resizes;
    std::vector<double> relayouts;
    PaintClock resized(list->viewport(), [] { return true; });
    for (int round = 0; round < 10; ++round) {
        QElapsedTimer clock;
        clock.start();
        resized.start();
        panel->resize(round % 2 ? 800 : 430, 900);
        resizes.push_back(resized.wait());
        waitFor([&] { return !list->isMeasuring(); });
        relayouts.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (!list->isAtEnd())
            return 1;
    }

    std::printf("message_list: %d direct messages of mixed lengths with emoji, window 800x900\n", messageCount);
    std::printf("  open to first painted frame: cold %.2f ms, warm median %.2f ms, max %.2f ms (target 30 ms)\n",
                coldOpen, median(opens), maximum(opens));
    std::printf("  open until every height is exact: median %.2f ms (in slices of at most 4 ms)\n", median(exact));
    std::printf("  append one message: redraw median %.3f ms, max %.3f ms; repaint median %.3f ms, max %.3f ms "
                "(target 2 ms together)\n",
                median(appendRedraws), maximum(appendRedraws), median(appendPaints), maximum(appendPaints));
    std::printf("  append one message, from the state's operation to the painted frame: median %.3f ms, max %.3f ms\n",
                median(appendFrames), maximum(appendFrames));
    std::printf("  resize 800 <-> 430 to painted frame: median %.2f ms, max %.2f ms (target 40 ms)\n", median(resizes),
                maximum(resizes));
    std::printf("  resize until every height is exact: median %.2f ms, max %.2f ms\n", median(relayouts),
                maximum(relayouts));
    std::printf("  paint of one viewport: median %.3f ms, max %.3f ms; first paint after a jump median %.3f ms, "
                "max %.3f ms (target 4 ms)\n",
                median(paints), maximum(paints), median(firstPaints), maximum(firstPaints));
    std::printf("  heap held by the panel beyond the model: %.2f MB opened, %.2f MB after scrolling through "
                "(target 1.5 MB)\n",
                double(heapOpened - heapBefore) / 1e6, double(heapScrolled - heapBefore) / 1e6);
    delete panel;
    testing::drainEvents();
    return 0;
}
