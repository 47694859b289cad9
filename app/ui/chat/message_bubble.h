#pragma once

#include <QString>

#include <optional>

namespace halvern {

// What one row of a conversation shows. The geometry rules below depend on
// the width W available to the row.
struct MessageBubble {
    QString senderLabel;
    QString text;
    QString timeLabel;
    // The user's own message: right-aligned, in the highlight colour.
    bool mine = false;
    // Not yet accepted by the server: the text and the mark are muted.
    bool pending = false;
    // "…", "✓" or "✓✓" on the user's own direct messages.
    std::optional<QString> mark;

    bool operator==(const MessageBubble &) const = default;

    // Read by assistive technology: sender, text, time and mark.
    QString accessibleName() const;

    // 1 below 250, 0.82 below 520, else 0.72.
    static qreal widthFactor(qreal availableWidth);
    // The widest a bubble may be, its outer margin included: min(W × factor, 560).
    static qreal maxOuterWidth(qreal availableWidth);
    // Below 250 the bubble uses smaller margins.
    static bool isCompact(qreal availableWidth);
};

// The measures of a bubble at one available width.
struct BubbleGeometry {
    qreal availableWidth = 0;
    qreal maxOuterWidth = 0;
    qreal outerH = 0;
    qreal outerV = 0;
    qreal innerH = 0;
    qreal innerTop = 0;
    qreal innerBottom = 0;
    // Between the sender label, the text and the time line.
    qreal gap = 0;
    // The width the message text wraps at.
    qreal textWidth = 0;

    static BubbleGeometry forWidth(qreal availableWidth);
};

} // namespace halvern
