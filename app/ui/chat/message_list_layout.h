#pragma once

#include "ui/chat/message_bubble.h"

#include <QFont>
#include <QFontMetricsF>
#include <QRectF>
#include <QTextLayout>

#include <memory>
#include <optional>

class QPainter;

namespace halvern {

// The fonts of a bubble's parts and the measures of the bubble at the width
// the list gives its rows. A list owns one and changes it on resize.
struct BubbleFrame {
    BubbleFrame();
    void setWidth(qreal availableWidth) { geometry = BubbleGeometry::forWidth(availableWidth); }

    QFont senderFont;
    QFont textFont;
    QFont timeFont;
    QFont markFont;
    QFontMetricsF senderMetrics;
    QFontMetricsF timeMetrics;
    QFontMetricsF markMetrics;
    qreal senderLine;
    qreal textLine;
    qreal footLine;
    // Between the time and the mark.
    qreal footSpacing = 4;
    // For guessing the lines of a text not yet laid out.
    qreal averageCharWidth;
    BubbleGeometry geometry;
};

// One message of a message list: its bubble and what drawing it at the
// frame's width takes. The height is measured once per width; the text's
// layout is kept only while the list wants it (rows on or near the screen).
class BubbleLayout {
public:
    BubbleLayout(QString msgId, MessageBubble bubble);
    ~BubbleLayout();
    BubbleLayout(const BubbleLayout &) = delete;
    BubbleLayout &operator=(const BubbleLayout &) = delete;

    const QString &msgId() const { return m_msgId; }
    const MessageBubble &bubble() const { return m_bubble; }
    // Keeps what was measured of the text when only the rest changed.
    void setBubble(MessageBubble bubble);

    // The row's height at the width last measured or estimated.
    int height() const { return m_height; }
    bool isMeasured(const BubbleFrame &frame) const { return m_measuredAt == frame.geometry.availableWidth; }
    // A guess from the text's length, or the exact height when what is known
    // of the text already gives it.
    void estimate(const BubbleFrame &frame);
    // The exact height; `keepLayout` keeps the text laid out for painting.
    void measure(const BubbleFrame &frame, bool keepLayout);

    bool hasTextLayout() const { return m_text != nullptr; }
    void dropTextLayout() { m_text.reset(); }

    // In row coordinates, at the frame's width (measured first).
    QRectF bubbleRect(const BubbleFrame &frame);
    QRectF textRect(const BubbleFrame &frame);
    // The text position at a point in row coordinates: 0 above the text, its
    // length below it. `onCharacter` gives the character under the point
    // instead of the nearest gap between characters.
    int cursorAt(const BubbleFrame &frame, QPointF point, bool onCharacter = false);
    // Paints the row with its top-left corner at `origin`, the text from
    // `selectionStart` to `selectionEnd` shown selected.
    void paint(QPainter &painter, const BubbleFrame &frame, QPointF origin, int selectionStart, int selectionEnd);

private:
    void measureChrome(const BubbleFrame &frame);
    void layOutText(const BubbleFrame &frame, bool keep);
    bool textLaidOutFor(const BubbleFrame &frame) const;
    void setLines(const BubbleFrame &frame, int lines);
    bool fitsUnwrapped(const BubbleFrame &frame) const
    {
        return m_naturalWidth >= 0 && m_naturalWidth <= frame.geometry.textWidth;
    }
    // The text's lines at the frame's width, when known without laying it out.
    std::optional<int> knownLines(const BubbleFrame &frame) const;
    // Right-to-left lines end at the content's right edge, whatever width
    // they were laid out at.
    void alignLines();

    QString m_msgId;
    MessageBubble m_bubble;
    // Lines the text has without wrapping: one per line break, plus one.
    int m_paragraphs = 1;
    // The text reads right to left: it and the sender label stand at the right.
    bool m_rightToLeft = false;
    // The text's widest line without wrapping; negative while unknown.
    qreal m_naturalWidth = -1;
    // The text's line count when wrapped at `m_linesAt`.
    qreal m_linesAt = -1;
    int m_textLines = 1;
    // Widths of the sender label, the time and the mark; negative while unknown.
    qreal m_senderWidth = -1;
    qreal m_timeWidth = 0;
    qreal m_markWidth = 0;

    // The available width of the row's height, exact or guessed.
    qreal m_measuredAt = -1;
    qreal m_estimatedAt = -1;
    int m_height = 0;
    int m_lines = 1;
    int m_footLines = 1;
    qreal m_contentWidth = 0;

    std::unique_ptr<QTextLayout> m_text;
    qreal m_laidOutAt = -1;
};

} // namespace halvern
