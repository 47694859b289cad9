/*
 * Measures and paints a single message bubble. BubbleFrame holds the fonts, metrics and geometry
 * shared by every row at one width; BubbleLayout caches per message the chrome widths, line counts
 * and an optional QTextLayout, each tagged with the width it was computed for, so a new width or a
 * new bubble makes them stale. estimate gives a cheap height from the character count and measure
 * an exact one by laying out the text; bubbleRect, textRect, cursorAt and paint measure first, so
 * they can be called at any time.
 */
#include "ui/chat/message_list_layout.h"

#include "ui/common/app_theme.h"
#include "ui/common/plain_text.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace halvern {

namespace {

constexpr qreal cornerRadius = 14;

// The text as laid out: line breaks as Unicode line separators, which a
// text layout breaks at, and bidi controls as a visible sign, so that a
// message can neither hide characters nor reorder the text around it. Every
// character keeps its position, so positions in the layout are positions in
// the message.
QString displayText(const QString &text)
{
    // Characters are replaced in place, never inserted or removed, so selection and cursor
    // positions mean the same in the shown and the stored text.
    QString shown = text;
    for (QChar &c : shown) {
        if (c == QLatin1Char('\n'))
            c = QChar::LineSeparator;
        else if (isBidiControl(c.unicode()))
            c = QChar(0x25CC);
    }
    return shown;
}

// Sender line, text lines and time lines between the paddings and margins.
int rowHeight(const BubbleFrame &frame, int textLines, int footLines)
{
    const BubbleGeometry &g = frame.geometry;
    return int(std::ceil(2 * g.outerV + g.innerTop + frame.senderLine + g.gap + textLines * frame.textLine + g.gap
                         + footLines * frame.footLine + g.innerBottom));
}

// The baseline of one line of `metrics` centred in a line of `lineHeight`.
qreal baseline(const QFontMetricsF &metrics, qreal lineHeight)
{
    // Half the spare height goes above, then the ascent: in a 20-pixel line, metrics of height 16
    // and ascent 12 put the baseline at 14.
    return (lineHeight - metrics.height()) / 2 + metrics.ascent();
}

} // namespace

// Line heights are rounded up to whole pixels; footer lines take the sender line's height.
BubbleFrame::BubbleFrame()
    : senderFont(AppTheme::font(12, QFont::DemiBold)),
      textFont(AppTheme::light().body.font()),
      timeFont(AppTheme::font(12)),
      markFont(AppTheme::font(12, QFont::DemiBold)),
      senderMetrics(senderFont),
      timeMetrics(timeFont),
      markMetrics(markFont),
      senderLine(std::ceil(AppTheme::light().small.lineHeightPx())),
      textLine(std::ceil(AppTheme::light().body.lineHeightPx())),
      footLine(senderLine),
      averageCharWidth(QFontMetricsF(textFont).averageCharWidth())
{
}

BubbleLayout::BubbleLayout(QString msgId, MessageBubble bubble) : m_msgId(std::move(msgId))
{
    setBubble(std::move(bubble));
}

BubbleLayout::~BubbleLayout() = default;

void BubbleLayout::setBubble(MessageBubble bubble)
{
    // Only what changed is dropped: new text clears the line counts and text layout, new labels or
    // mark the chrome widths; the height is always measured again.
    const bool newText = bubble.text != m_bubble.text;
    const bool newChrome = bubble.senderLabel != m_bubble.senderLabel || bubble.timeLabel != m_bubble.timeLabel
                           || bubble.mark != m_bubble.mark;
    m_bubble = std::move(bubble);
    m_measuredAt = -1;
    m_estimatedAt = -1;
    if (newChrome)
        m_senderWidth = -1;
    if (newText) {
        m_paragraphs = int(m_bubble.text.count(QLatin1Char('\n'))) + 1;
        m_rightToLeft = readsRightToLeft(m_bubble.text);
        m_naturalWidth = -1;
        m_linesAt = -1;
        m_text.reset();
        m_laidOutAt = -1;
    }
}

void BubbleLayout::measureChrome(const BubbleFrame &frame)
{
    // A negative m_senderWidth marks all three chrome widths as unmeasured; they are taken
    // together.
    if (m_senderWidth >= 0)
        return;
    m_senderWidth = frame.senderMetrics.horizontalAdvance(displayText(m_bubble.senderLabel));
    m_timeWidth = frame.timeMetrics.horizontalAdvance(m_bubble.timeLabel);
    m_markWidth = m_bubble.mark ? frame.markMetrics.horizontalAdvance(*m_bubble.mark) : 0;
}

std::optional<int> BubbleLayout::knownLines(const BubbleFrame &frame) const
{
    // Text that fits unwrapped has one line per paragraph at any width; otherwise only a count
    // made at this exact wrap width is known.
    if (fitsUnwrapped(frame))
        return m_paragraphs;
    if (m_linesAt == frame.geometry.textWidth)
        return m_textLines;
    return std::nullopt;
}

void BubbleLayout::estimate(const BubbleFrame &frame)
{
    const qreal width = frame.geometry.availableWidth;
    // Nothing to do when the row already has an exact or an estimated height at this width.
    if (m_measuredAt == width || m_estimatedAt == width)
        return;
    // A line count known without laying out makes the height exact, so the row counts as measured.
    if (const std::optional<int> lines = knownLines(frame)) {
        measureChrome(frame);
        setLines(frame, *lines);
        m_measuredAt = width;
        return;
    }
    const BubbleGeometry &g = frame.geometry;
    // The text as one line at the average character width, divided by the wrap width, never fewer
    // lines than paragraphs: 300 characters at 7 px wrapping at 350 px give 6 lines. The footer is
    // assumed to fit on one line.
    const qreal oneLine = qreal(m_bubble.text.size()) * frame.averageCharWidth;
    m_lines = std::max(m_paragraphs, int(std::ceil(oneLine / g.textWidth)));
    m_footLines = 1;
    m_height = rowHeight(frame, m_lines, m_footLines);
    m_estimatedAt = width;
}

bool BubbleLayout::textLaidOutFor(const BubbleFrame &frame) const
{
    if (!m_text)
        return false;
    // Unwrapped lines are the same at any width they fit in.
    return m_laidOutAt == frame.geometry.textWidth || (m_text->lineCount() == m_paragraphs && fitsUnwrapped(frame));
}

void BubbleLayout::layOutText(const BubbleFrame &frame, bool keep)
{
    // A layout kept for painting stays, with the glyphs it shaped.
    keep = keep || m_text;
    if (!m_text) {
        m_text = std::make_unique<QTextLayout>(displayText(m_bubble.text), frame.textFont);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setTextDirection(m_rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        // Lines start at the left; right-to-left ones are moved by alignLines.
        option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
        m_text->setTextOption(option);
        // Only a kept layout needs its shaped glyphs afterwards.
        m_text->setCacheEnabled(keep);
    }
    const qreal wrapAt = frame.geometry.textWidth;
    const qreal lineHeight = frame.textLine;
    int lines = 0;
    qreal widest = 0;
    m_text->beginLayout();
    // Each line wraps at the text width and sits at its index times textLine, centred vertically
    // within that line.
    for (QTextLine line = m_text->createLine(); line.isValid(); line = m_text->createLine(), ++lines) {
        line.setLineWidth(wrapAt);
        line.setPosition(QPointF(0, lines * lineHeight + (lineHeight - line.height()) / 2));
        widest = std::max(widest, line.naturalTextWidth());
    }
    m_text->endLayout();
    // No line was wrapped: the widest line is the text's natural width.
    if (lines <= m_paragraphs)
        m_naturalWidth = widest;
    m_linesAt = wrapAt;
    // At least one text line is counted.
    m_textLines = std::max(lines, 1);
    m_laidOutAt = wrapAt;
    // A layout made only to count lines is freed; its counts stay.
    if (!keep)
        m_text.reset();
}

void BubbleLayout::setLines(const BubbleFrame &frame, int lines)
{
    const BubbleGeometry &g = frame.geometry;
    m_lines = lines;
    // Unwrapped text is as wide as its widest line; wrapped text takes the full wrap width.
    const qreal textWidth = fitsUnwrapped(frame) ? m_naturalWidth : g.textWidth;
    const qreal footer = m_timeWidth + (m_bubble.mark ? frame.footSpacing + m_markWidth : 0);
    // Time and mark share a line when together they fit the text width. Time 40, spacing 4 and
    // mark 14 need 58: at a text width of 50 the mark goes to a second line and the footer is 40
    // wide.
    m_footLines = footer > g.textWidth ? 2 : 1;
    const qreal footerWidth = m_footLines == 2 ? std::max(m_timeWidth, m_markWidth) : footer;
    // Whole pixels, never past the widest the text may be.
    m_contentWidth = std::min(std::floor(g.textWidth), std::ceil(std::max({textWidth, m_senderWidth, footerWidth})));
    m_height = rowHeight(frame, m_lines, m_footLines);
}

void BubbleLayout::measure(const BubbleFrame &frame, bool keepLayout)
{
    const qreal width = frame.geometry.availableWidth;
    // Without keepLayout only the line count is needed; with it, a text layout valid at this width
    // is needed too.
    const bool laidOut = !keepLayout || textLaidOutFor(frame);
    if (m_measuredAt == width && laidOut)
        return;
    measureChrome(frame);
    if (!laidOut || !knownLines(frame))
        layOutText(frame, keepLayout);
    // After layOutText the count for this wrap width is known, so the dereference has a value.
    setLines(frame, *knownLines(frame));
    m_measuredAt = width;
}

QRectF BubbleLayout::bubbleRect(const BubbleFrame &frame)
{
    // Only sizes are needed here, so no layout is kept.
    measure(frame, false);
    const BubbleGeometry &g = frame.geometry;
    const qreal width = m_contentWidth + 2 * g.innerH;
    // The user's own bubbles sit against the right margin, others against the left; the vertical
    // margins lie outside the bubble.
    const qreal x = m_bubble.mine ? g.availableWidth - g.outerH - width : g.outerH;
    return QRectF(x, g.outerV, width, m_height - 2 * g.outerV);
}

QRectF BubbleLayout::textRect(const BubbleFrame &frame)
{
    const QRectF bubble = bubbleRect(frame);
    const BubbleGeometry &g = frame.geometry;
    return QRectF(bubble.left() + g.innerH, bubble.top() + g.innerTop + frame.senderLine + g.gap, m_contentWidth,
                  m_lines * frame.textLine);
}

int BubbleLayout::cursorAt(const BubbleFrame &frame, QPointF point, bool onCharacter)
{
    // Mapping a point to a character needs the text layout, so it is kept.
    measure(frame, true);
    const QRectF text = textRect(frame);
    // Points above the text map to its start and points below it to its end.
    if (point.y() < text.top())
        return 0;
    if (point.y() >= text.bottom() || m_text->lineCount() == 0)
        return int(m_bubble.text.size());
    // The line comes from y in whole text lines, clamped to the lines there are.
    const int index = std::clamp(int((point.y() - text.top()) / frame.textLine), 0, m_text->lineCount() - 1);
    const auto mode = onCharacter ? QTextLine::CursorOnCharacter : QTextLine::CursorBetweenCharacters;
    // Right-to-left lines are moved into place first, so hit testing sees the positions paint
    // uses.
    alignLines();
    return m_text->lineAt(index).xToCursor(point.x() - text.left(), mode);
}

void BubbleLayout::alignLines()
{
    if (!m_rightToLeft)
        return;
    for (int i = 0; i < m_text->lineCount(); ++i) {
        QTextLine line = m_text->lineAt(i);
        // Each right-to-left line is pushed right to end at the content width; a line wider than
        // that stays at 0.
        line.setPosition(QPointF(std::max(0.0, m_contentWidth - line.naturalTextWidth()), line.y()));
    }
}

void BubbleLayout::paint(QPainter &painter, const BubbleFrame &frame, QPointF origin, int selectionStart,
                         int selectionEnd)
{
    measure(frame, true);
    const AppTheme &theme = AppTheme::light();
    const BubbleGeometry &g = frame.geometry;
    const QRectF bubble = bubbleRect(frame).translated(origin);

    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(m_bubble.mine ? theme.highlight : theme.border, 1));
    painter.setBrush(m_bubble.mine ? theme.highlight : theme.surface);
    // Inset by half a pixel so the 1-pixel border falls on whole pixels.
    painter.drawRoundedRect(bubble.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);

    const qreal left = bubble.left() + g.innerH;
    const qreal right = bubble.right() - g.innerH;
    qreal y = bubble.top() + g.innerTop;

    QString sender = displayText(m_bubble.senderLabel);
    // A sender wider than the content is elided at its right end.
    if (m_senderWidth > m_contentWidth)
        sender = frame.senderMetrics.elidedText(sender, Qt::ElideRight, m_contentWidth);
    painter.setFont(frame.senderFont);
    painter.setPen(theme.primary);
    // Right-to-left messages put the sender against the right edge.
    const qreal senderX = m_rightToLeft ? right - frame.senderMetrics.horizontalAdvance(sender) : left;
    painter.drawText(QPointF(senderX, y + baseline(frame.senderMetrics, frame.senderLine)), sender);
    y += frame.senderLine + g.gap;

    QList<QTextLayout::FormatRange> selections;
    // An empty or reversed selection paints no highlight.
    if (selectionEnd > selectionStart) {
        QTextLayout::FormatRange range;
        range.start = selectionStart;
        range.length = selectionEnd - selectionStart;
        range.format.setBackground(theme.primary);
        range.format.setForeground(theme.onPrimary);
        selections.append(range);
    }
    painter.setPen(m_bubble.pending ? theme.mutedText : theme.text);
    alignLines();
    m_text->draw(&painter, QPointF(left, y), selections);
    y += m_lines * frame.textLine + g.gap;

    const qreal timeBaseline = y + baseline(frame.timeMetrics, frame.footLine);
    painter.setFont(frame.timeFont);
    painter.setPen(theme.mutedText);
    // Without a mark the time alone is right-aligned.
    if (!m_bubble.mark) {
        painter.drawText(QPointF(right - m_timeWidth, timeBaseline), m_bubble.timeLabel);
        return;
    }
    qreal markX = right - m_markWidth;
    qreal markBaseline = timeBaseline;
    // One footer line puts the time left of the mark, footSpacing apart, on one baseline; two put
    // the time on the first and the mark on the second, both right-aligned.
    if (m_footLines == 1) {
        painter.drawText(QPointF(markX - frame.footSpacing - m_timeWidth, timeBaseline), m_bubble.timeLabel);
    } else {
        painter.drawText(QPointF(right - m_timeWidth, timeBaseline), m_bubble.timeLabel);
        markBaseline = y + frame.footLine + baseline(frame.markMetrics, frame.footLine);
    }
    painter.setFont(frame.markFont);
    painter.setPen(m_bubble.pending ? theme.mutedText : theme.primary);
    painter.drawText(QPointF(markX, markBaseline), *m_bubble.mark);
}

} // namespace halvern
