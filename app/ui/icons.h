#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace halvern {

// The few icons of the screens, drawn as paths so they stay sharp at any scale.
enum class Icon { search, conversation, addConversation, call, rename, send };

void paintIcon(QPainter &painter, Icon icon, const QRectF &box, const QColor &color);

// An icon of `size` logical pixels; the disabled form draws in `disabledColor`.
QIcon makeIcon(Icon icon, int size, const QColor &color, const QColor &disabledColor);

} // namespace halvern
