/*
 * Widget tests for VideoStreamView: frames are scaled to cover the view and optionally mirrored,
 * opaque overlays are painted around, a placeholder label appears when there is no engine texture,
 * and repaints are confined to the view and throttled to the display. Frames reach the view
 * through FrameRegistry, keyed by the renderer's texture id. The renderer must be initialized
 * before that id exists, and each test disposes it at the end. PaintCounter counts paint events
 * through an event filter.
 */
#include "screen_support.h"

#include "call/engine_video_renderer.h"
#include "common/fake_webrtc_api.h"
#include "common/wait.h"
#include "frame_registry.h"
#include "ui/common/app_theme.h"
#include "ui/call/video_view.h"

#include <QPainter>
#include <QTest>
#include <QThread>

#include <atomic>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Four stripes of distinct colours side by side.
QImage stripes(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    const QList<QColor> colors{Qt::red, Qt::green, Qt::blue, Qt::yellow};
    for (int i = 0; i < 4; ++i)
        painter.fillRect(QRect(i * size.width() / 4, 0, size.width() / 4, size.height()), colors[i]);
    return image;
}

class PaintCounter : public QObject {
public:
    // Installs itself as the widget's event filter, so the widget must outlive the counter.
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        // Returning false lets every event, including paints, continue to the widget.
        return false;
    }
    int paints = 0;
};

} // namespace

class VideoViewTest : public QObject {
    Q_OBJECT

private slots:
    void viewPaintsTheFrameCovered_data()
    {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSize>("view");
        QTest::addColumn<bool>("mirror");
        QTest::addColumn<QList<QColor>>("colors"); // left, centre-left, centre-right, right of the view
        const QColor r = Qt::red, g = Qt::green, b = Qt::blue, y = Qt::yellow;
        // Covering 100x100 with 80x20 scales by 5 to 400x100, centred at offset 150; view x 0–99
        // maps to frame x 30–49.8, so green on the left and blue on the right.
        QTest::newRow("wide frame, cut at the sides")
            << QSize(80, 20) << QSize(100, 100) << false << QList<QColor>{g, g, b, b};
        QTest::newRow("wide frame, mirrored") << QSize(80, 20) << QSize(100, 100) << true << QList<QColor>{b, b, g, g};
        // Scaling by 5 makes the frame 200x1000, so the width fits exactly, all four stripes show
        // and only the top and bottom are cut.
        QTest::newRow("tall frame, cut at top and bottom")
            << QSize(40, 200) << QSize(200, 100) << false << QList<QColor>{r, g, b, y};
        QTest::newRow("tall frame, mirrored") << QSize(40, 200) << QSize(200, 100) << true << QList<QColor>{y, b, g, r};
    }
    void viewPaintsTheFrameCovered()
    {
        QFETCH(QSize, frame);
        QFETCH(QSize, view);
        QFETCH(bool, mirror);
        QFETCH(QList<QColor>, colors);
        auto renderer = std::make_shared<EngineVideoRenderer>();
        VideoStreamView widget(renderer, "Waiting", mirror);
        widget.resize(view);
        QVERIFY(shownLabel(&widget, "Waiting"));
        await(renderer->initialize());
        // Called after initialization so the view picks up the texture id that now exists.
        widget.setRenderer(renderer);
        QCOMPARE(widget.textureId(), renderer->textureId());
        QVERIFY(!shownLabel(&widget, "Waiting"));
        FrameRegistry::instance().publish(*renderer->textureId(), stripes(frame));
        const QImage shown = widget.grab().toImage();
        QCOMPARE(shown.size(), view);
        const int w = view.width();
        // The sample columns avoid stripe borders: for width 100 they are 1, 37, 62 and 98, and
        // the three rows check the frame fills the full height.
        const QList<int> xs{1, w * 3 / 8, w * 5 / 8, w - 2};
        for (int i = 0; i < 4; ++i)
            for (const int y : {1, view.height() / 2, view.height() - 2})
                QCOMPARE(QColor(shown.pixel(xs[i], y)), colors[i]);
        await(renderer->dispose());
    }

    // An opaque widget in front cuts a hole in what the view repaints; the rest still shows the frame.
    void viewPaintsAroundOpaqueOverlays()
    {
        auto renderer = std::make_shared<EngineVideoRenderer>();
        await(renderer->initialize());
        QWidget window;
        window.resize(100, 100);
        VideoStreamView view(renderer, "Waiting", false, &window);
        view.setGeometry(window.rect());
        QWidget overlay(&window);
        overlay.setGeometry(40, 40, 20, 20);
        overlay.setAutoFillBackground(true);
        QPalette fill = overlay.palette();
        fill.setColor(QPalette::Window, Qt::magenta);
        overlay.setPalette(fill);
        FrameRegistry::instance().publish(*renderer->textureId(), stripes(QSize(80, 20)));
        const QImage shown = window.grab().toImage();
        const QList<std::pair<QPoint, QColor>> expected{
            {{10, 50}, Qt::green}, {{45, 10}, Qt::green}, {{45, 90}, Qt::green},  {{90, 50}, Qt::blue},
            {{55, 10}, Qt::blue},  {{55, 90}, Qt::blue},  {{50, 50}, Qt::magenta}};
        for (const auto &[point, color] : expected)
            QCOMPARE(QColor(shown.pixel(point)), color);
        await(renderer->dispose());
    }

    void viewShowsThePlaceholderWithoutAnEngineTexture()
    {
        auto renderer = std::make_shared<EngineVideoRenderer>();
        VideoStreamView uninitialized(renderer, "Waiting", false);
        QVERIFY(!uninitialized.textureId());
        QVERIFY(shownLabel(&uninitialized, "Waiting"));
        QCOMPARE(shownLabel(&uninitialized, "Waiting")->palette().color(QPalette::WindowText),
                 AppTheme::light().callPlaceholder);
        QCOMPARE(accessibleName(shownLabel(&uninitialized, "Waiting")), QString("Waiting"));
        // A renderer of another type still yields no texture id, even with a texture set.
        auto fake = std::make_shared<FakeRenderer>(std::make_shared<QStringList>(), "fake");
        fake->texture = 1;
        VideoStreamView foreign(fake, "Waiting", false);
        QVERIFY(!foreign.textureId());
        VideoStreamView none(nullptr, QString(), true);
        QVERIFY(!none.textureId());
        // With a null renderer and empty text the label exists but stays hidden.
        QVERIFY(none.findChildren<QLabel *>().constFirst()->isHidden());
    }

    // Frames repaint the view and nothing behind it, at most once per refresh.
    void newFramesRepaintOnlyTheView()
    {
        auto renderer = std::make_shared<EngineVideoRenderer>();
        await(renderer->initialize());
        const qint64 texture = *renderer->textureId();
        QWidget window;
        window.resize(320, 240);
        VideoStreamView view(renderer, "Waiting", false, &window);
        view.setGeometry(window.rect());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        FrameRegistry::instance().publish(texture, stripes(QSize(64, 48)));
        // Lets repaints from the first frame settle before counting starts.
        QTest::qWait(100);
        PaintCounter viewPaints(&view);
        PaintCounter windowPaints(&window);

        FrameRegistry::instance().publish(texture, stripes(QSize(64, 48)));
        QVERIFY(waitUntil([&] { return viewPaints.paints > 0; }));
        // A frame must not repaint the parent window.
        QCOMPARE(windowPaints.paints, 0);

        // A publisher far faster than any display.
        std::atomic<bool> stop = false;
        std::unique_ptr<QThread> publisher(QThread::create([&] {
            const QImage frame = stripes(QSize(64, 48));
            while (!stop) {
                FrameRegistry::instance().publish(texture, frame.copy());
                // Roughly 200 µs between frames is thousands per second, far above any refresh
                // rate.
                QThread::usleep(200);
            }
        }));
        const int before = viewPaints.paints;
        publisher->start();
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(500);
        const qint64 elapsedMs = clock.elapsed();
        stop = true;
        // The thread is joined before unique_ptr destroys the QThread, which must not be destroyed
        // while running.
        publisher->wait();
        // Falls back to 60 Hz when the screen reports no rate.
        const qreal refreshHz = view.screen()->refreshRate() > 0 ? view.screen()->refreshRate() : 60;
        const int paints = viewPaints.paints - before;
        QVERIFY2(paints >= 2, qPrintable(QString::number(paints)));
        // At most one paint per refresh plus a slack of 2; e.g. 500 ms at 60 Hz allows 32.
        QVERIFY2(paints <= elapsedMs * refreshHz / 1000 + 2, qPrintable(QString::number(paints)));
        QCOMPARE(windowPaints.paints, 0);
        await(renderer->dispose());
    }
};

QTEST_MAIN(VideoViewTest)
#include "tst_video_view.moc"
