#pragma once

#include <QString>

class QWidget;

namespace halvern {

// Tells a screen reader something that happened out of its sight: a call that
// rings or ended, an error, a new message. The text is shown by a notification
// object of the window, which a screen reader speaks when it appears; it
// stays readable there until the next announcement.
void announce(QWidget *inWindow, const QString &text);

// The last text announced in the window of `inWindow`, empty when none.
QString lastAnnouncement(const QWidget *inWindow);

} // namespace halvern
