#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace halvern {

// The few icons of the screens, drawn as paths so they stay sharp at any scale.
enum class Icon { search, conversation, addConversation, call, rename, send };

void paintIcon(QPainter &painter, Icon icon, const QRectF &box, const QColor &color);

// An icon drawn afresh for each size and device pixel ratio it is asked for, so
// it stays sharp when the window moves to a screen of another scale. The
// disabled form draws in `disabledColor`.
QIcon makeIcon(Icon icon, const QColor &color, const QColor &disabledColor);

// A lone icon that fills the widget, painted at the screen's scale on each paint.
class IconView : public QWidget {
public:
    IconView(Icon icon, const QColor &color, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const Icon m_icon;
    const QColor m_color;
};

} // namespace halvern
