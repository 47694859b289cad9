#include "ui/app_theme.h"

#include <QColor>
#include <QTest>

#include <cmath>

using namespace halvern;

namespace {

// Relative luminance of an opaque colour (WCAG 2).
double luminance(const QColor &color)
{
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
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
        for (const auto &pair : pairs)
            QTest::newRow(pair.name) << pair.text << pair.ground;
    }
    void textContrast()
    {
        QFETCH(QColor, text);
        QFETCH(QColor, ground);
        QCOMPARE(text.alpha(), 255);
        QCOMPARE(ground.alpha(), 255);
        const double ratio = contrast(text, ground);
        QVERIFY2(ratio >= 4.5,
                 qPrintable(QStringLiteral("%1 on %2: %3:1").arg(text.name(), ground.name()).arg(ratio, 0, 'f', 2)));
    }
};

QTEST_MAIN(ThemeTest)
#include "tst_theme.moc"
