/*
 * Speaks short texts to screen readers through one hidden Announcer widget per top-level window,
 * created on first use. announce() installs an accessibility factory once, so that widget is
 * exposed as a notification; it then stores the text, sets it as the accessible name and shows the
 * widget again. lastAnnouncement() reads the stored text back.
 */
#include "ui/common/announcer.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace halvern {

namespace {

// A widget of one pixel that paints nothing: only assistive technology sees it.
class Announcer final : public QWidget {
public:
    explicit Announcer(QWidget *window) : QWidget(window)
    {
        setObjectName(QStringLiteral("announcer"));
        // The widget ignores the mouse, takes no focus and draws no background, so its one-pixel
        // corner stays inert.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(0, 0, 1, 1);
    }
    const QString &text() const { return m_text; }
    void say(const QString &text)
    {
        m_text = text;
        setAccessibleName(text);
        // Appearing is what makes a screen reader read a notification.
        hide();
        show();
        raise();
    }

private:
    QString m_text;
};

class AnnouncerItem final : public QAccessibleWidget {
public:
    explicit AnnouncerItem(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Notification) {}
};

QAccessibleInterface *announcerFactory(const QString &, QObject *object)
{
    // Matching both name and type gives the notification role only to Announcer widgets; any other
    // object gets null and keeps its default interface.
    if (object && object->isWidgetType() && object->objectName() == QLatin1String("announcer")
        && dynamic_cast<Announcer *>(object))
        return new AnnouncerItem(static_cast<QWidget *>(object));
    return nullptr;
}

Announcer *announcerOf(const QWidget *inWindow)
{
    // Only a direct child of the top-level window counts, which is where announce() creates it.
    return inWindow->window()->findChild<Announcer *>(QStringLiteral("announcer"), Qt::FindDirectChildrenOnly);
}

} // namespace

void announce(QWidget *inWindow, const QString &text)
{
    static const bool installed = [] {
        QAccessible::installFactory(announcerFactory);
        return true;
    }();
    Q_UNUSED(installed);
    Announcer *announcer = announcerOf(inWindow);
    if (!announcer)
        announcer = new Announcer(inWindow->window());
    announcer->say(text);
}

QString lastAnnouncement(const QWidget *inWindow)
{
    const Announcer *announcer = announcerOf(inWindow);
    return announcer ? announcer->text() : QString();
}

} // namespace halvern
