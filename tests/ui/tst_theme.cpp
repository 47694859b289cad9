/*
 * Checks that the light theme's text colours meet a 4.5:1 contrast ratio on every ground they are
 * drawn on. It also checks that icons requested at several screen scales are drawn sharp at that
 * scale, and that the disabled form stays grey. The helpers luminance, contrast and differingShare
 * turn colours and images into numbers, and the test slots assert on those numbers. Each test is
 * data-driven: its _data slot builds named rows, and the matching slot fetches one row per run.
 */
#include "ui/common/app_theme.h"
#include "ui/common/icons.h"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTest>

#include <cmath>

using namespace halvern;

namespace {

// Relative luminance of an opaque colour (WCAG 2).
double luminance(const QColor &color)
{
    // Linearises one sRGB channel in 0..1, with a linear segment below 0.03928; for example 0.5
    // becomes ((0.555)/1.055)^2.4, about 0.214.
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    // The weights sum to 1, so white gives 1.0 and black gives 0.
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Taking max over min makes the argument order irrelevant; the result runs from 1 to 21, e.g.
    // white on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Share of the pixels whose alpha differs by more than a rounding step.
double differingShare(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            // Only alpha is compared, so colour differences don't count; the tolerance of 24 out
            // of 255 absorbs antialiasing rounding between two renderings of the same shape.
            if (qAbs(qAlpha(x.pixel(col, row)) - qAlpha(y.pixel(col, row))) > 24)
                ++differing;
        }
    }
    // Yields a share in 0..1; at ratio 2 the image is 40x40, so the 0.01 limit allows at most 15
    // of 1600 pixels to differ.
    return double(differing) / (x.width() * x.height());
}

} // namespace

class ThemeTest : public QObject {
    Q_OBJECT

private slots:
    // Every text colour the screens draw, on every ground it is drawn on.
    void textContrast_data()
    {
        const AppTheme &t = AppTheme::light();
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("ground");
        const struct {
            const char *name;
            QColor text;
            QColor ground;
        } pairs[] = {
            {"text on surface", t.text, t.surface},
            {"text on background", t.text, t.background},
            {"text on a selected row or own bubble", t.text, t.highlight},
            {"muted on surface", t.mutedText, t.surface},
            {"muted on background", t.mutedText, t.background},
            {"muted on a selected row", t.mutedText, t.highlight},
            {"titles on surface", t.mediumTitle.color, t.surface},
            {"on-primary on primary (badge, Accept, Save, send)", t.onPrimary, t.primary},
            {"on-primary on danger (Reject, Hang up)", t.onPrimary, t.danger},
            {"on-primary on error (footer Hang up)", t.onPrimary, t.error},
            {"on-primary on muted (Cancel)", t.onPrimary, t.mutedText},
            {"footer error on background", t.error, t.background},
            {"online status on surface", t.online, t.surface},
            {"call error on the call ground", t.callError, t.callBackground},
            {"call warning on the call ground", t.callWarning, t.callBackground},
            {"statistics on the call ground", t.statsText, t.callBackground},
        };
        // Each row is named after its pair, so a failure reports which text and ground failed.
        for (const auto &pair : pairs)
            QTest::newRow(pair.name) << pair.text << pair.ground;
    }
    void textContrast()
    {
        QFETCH(QColor, text);
        QFETCH(QColor, ground);
        // The luminance formula assumes opaque colours; a translucent one would blend with
        // whatever lies behind it.
        QCOMPARE(text.alpha(), 255);
        QCOMPARE(ground.alpha(), 255);
        const double ratio = contrast(text, ground);
        // On failure, the message gives both colours' hex names and the ratio to two decimals.
        QVERIFY2(ratio >= 4.5,
                 qPrintable(QStringLiteral("%1 on %2: %3:1").arg(text.name(), ground.name()).arg(ratio, 0, 'f', 2)));
    }

    // An icon asked for at another screen scale is drawn at that scale, not
    // blown up from the pixels of the scale the program started with.
    void iconsFollowTheScale_data()
    {
        QTest::addColumn<int>("icon");
        QTest::addColumn<qreal>("ratio");
        // The fractional scales 1.25 and 1.5 exercise rounding of the device-pixel size.
        for (const qreal ratio : {1.0, 1.25, 1.5, 2.0, 3.0}) {
            for (const Icon icon : {Icon::call, Icon::rename, Icon::search}) {
                // The icon is carried as an int column and cast back to Icon in the test slot.
                QTest::addRow("icon %d at %.2f", int(icon), ratio) << int(icon) << ratio;
            }
        }
    }
    void iconsFollowTheScale()
    {
        QFETCH(int, icon);
        QFETCH(qreal, ratio);
        const QIcon made = makeIcon(Icon(icon), Qt::black, Qt::gray);
        const QPixmap pixmap = made.pixmap(QSize(20, 20), ratio);
        QCOMPARE(pixmap.devicePixelRatio(), ratio);
        // QSizeF times the ratio, then rounded; at 1.25 this gives 25x25 device pixels.
        QCOMPARE(pixmap.size(), (QSizeF(20, 20) * ratio).toSize());

        QImage sharp(pixmap.size(), QImage::Format_ARGB32_Premultiplied);
        // Setting the ratio lets the painter work in the same 20x20 logical coordinates as the
        // icon, producing the reference drawn natively at this scale.
        sharp.setDevicePixelRatio(ratio);
        sharp.fill(Qt::transparent);
        QPainter painter(&sharp);
        paintIcon(painter, Icon(icon), QRectF(0, 0, 20, 20), Qt::black);
        // The painter must end before the image is read.
        painter.end();
        const double share = differingShare(pixmap.toImage(), sharp);
        // Under 1% differing alpha means the pixmap was drawn at this scale; upscaling a smaller
        // one would blur its edges.
        QVERIFY2(share < 0.01, qPrintable(QStringLiteral("%1 of the pixels differ").arg(share)));
        // The disabled form keeps its own colour at every scale.
        const QImage disabled = made.pixmap(QSize(20, 20), ratio, QIcon::Disabled).toImage();
        // The search stops at the first fully opaque pixel that is exactly Qt::gray.
        bool grey = false;
        for (int y = 0; y < disabled.height() && !grey; ++y) {
            for (int x = 0; x < disabled.width() && !grey; ++x)
                grey = qAlpha(disabled.pixel(x, y)) == 255 && QColor(disabled.pixel(x, y)) == QColor(Qt::gray);
        }
        QVERIFY(grey);
    }
};

QTEST_MAIN(ThemeTest)
#include "tst_theme.moc"
