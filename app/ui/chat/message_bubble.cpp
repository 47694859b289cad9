/*
 * Sizes message bubbles from the row's available width: the width bands pick a fraction of the
 * width, capped at 560, and compact or roomy padding, and forWidth gathers these into one
 * geometry.
 */
#include "ui/chat/message_bubble.h"

#include <QStringList>

#include <algorithm>

namespace halvern {

namespace {

constexpr qreal compactBelow = 250;
constexpr qreal wideFrom = 520;
constexpr qreal widestBubble = 560;

} // namespace

QString MessageBubble::accessibleName() const
{
    // For example "You, hi, 10:42, ✓✓"; without a mark only three parts are joined.
    QStringList parts{senderLabel, text, timeLabel};
    if (mark)
        parts.append(*mark);
    return parts.join(QLatin1String(", "));
}

// A width of 400 gives 0.82, so 328; a width of 800 gives 0.72, so 576, which maxOuterWidth caps
// at 560.
qreal MessageBubble::widthFactor(qreal availableWidth)
{
    if (availableWidth < compactBelow)
        return 1;
    return availableWidth < wideFrom ? 0.82 : 0.72;
}

qreal MessageBubble::maxOuterWidth(qreal availableWidth)
{
    return std::min(availableWidth * widthFactor(availableWidth), widestBubble);
}

bool MessageBubble::isCompact(qreal availableWidth)
{
    return availableWidth < compactBelow;
}

BubbleGeometry BubbleGeometry::forWidth(qreal availableWidth)
{
    BubbleGeometry g;
    // A negative width is treated as 0, which also counts as compact.
    g.availableWidth = std::max<qreal>(availableWidth, 0);
    g.maxOuterWidth = MessageBubble::maxOuterWidth(g.availableWidth);
    if (MessageBubble::isCompact(g.availableWidth)) {
        g.outerH = 6;
        g.outerV = 2;
        g.innerH = 8;
        g.innerTop = 5;
        g.innerBottom = 4;
        g.gap = 1;
    } else {
        g.outerH = 12;
        g.outerV = 3;
        g.innerH = 12;
        g.innerTop = 8;
        g.innerBottom = 6;
        g.gap = 2;
    }
    // Never below one character's room, so a very narrow row still wraps rather than vanishing.
    g.textWidth = std::max<qreal>(g.maxOuterWidth - 2 * (g.outerH + g.innerH), 16);
    return g;
}

} // namespace halvern
