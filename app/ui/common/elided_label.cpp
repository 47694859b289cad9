/*
 * A label that draws its text on one line, cut with an ellipsis to its current width, while QLabel
 * keeps the full text.
 */
#include "ui/common/elided_label.h"

#include "ui/common/plain_text.h"

#include <QPainter>
#include <QtMath>

namespace halvern {

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    // An ignored width lets layouts shrink the label below its text; the height stays at one line.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QSize ElidedLabel::minimumSizeHint() const
{
    return QSize(0, fontMetrics().height());
}

QSize ElidedLabel::sizeHint() const
{
    // Rounded up, so a label given its size hint never cuts its own text.
    return QSize(qCeil(QFontMetricsF(font()).horizontalAdvance(singleLine(text()))), fontMetrics().height());
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    // This draws shownText() rather than text(), so the stored text stays whole.
    painter.drawText(rect(), int(alignment()) | Qt::TextSingleLine, shownText());
}

QString ElidedLabel::shownText() const
{
    return fontMetrics().elidedText(singleLine(text()), Qt::ElideRight, width());
}

} // namespace halvern
