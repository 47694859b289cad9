/*
 * Lays out, scrolls and paints a conversation's rows in one scroll area, each row held as a
 * BubbleLayout found by message identifier. Edits through replaceRows and setBubble lower
 * m_validTops, record where the screen is as an Anchor, and post one LayoutRequest per event-loop
 * turn. layOut then rebuilds the prefix sums in m_tops, gives the rows on screen exact heights and
 * puts the anchor back. Rows off screen carry estimated heights, counted in m_guessed, which a
 * zero-interval timer runs down in measureSlice a few milliseconds at a time. Painting records in
 * m_laidOut the rows that took a text layout, and dropFarLayouts frees those far from the screen.
 */
#include "ui/chat/message_list.h"

#include "ui/common/app_theme.h"
#include "ui/chat/message_list_accessibility.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <unordered_map>

namespace halvern {

namespace {

// Rows around the screen whose text layouts are kept for scrolling back.
constexpr int keptAround = 30;
// The most one slice of background measuring may take, so input stays smooth.
constexpr qint64 sliceNanos = 4'000'000;

} // namespace

MessageList::MessageList(QWidget *parent)
    : QAbstractScrollArea(parent),
      m_accessibility(std::make_unique<MessageListAccessibility>(this))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Messages"));
    viewport()->setAutoFillBackground(false);
    viewport()->setMouseTracking(true);
    verticalScrollBar()->setSingleStep(24);
    // Single-shot with interval 0, so each start runs measureSlice once on a later event-loop turn
    // and measuring is spread between input events.
    m_measureTimer.setSingleShot(true);
    m_measureTimer.setInterval(0);
    connect(&m_measureTimer, &QTimer::timeout, this, &MessageList::measureSlice);
}

MessageList::~MessageList() = default;

int MessageList::rowOfMsgId(const QString &msgId) const
{
    // The index is rebuilt lazily on the first lookup after an edit invalidated it; being mutable
    // lets const lookups do this.
    if (!m_indexValid) {
        m_index.clear();
        m_index.reserve(qsizetype(m_rows.size()));
        for (int i = 0; i < count(); ++i)
            m_index.insert(m_rows[size_t(i)]->msgId(), i);
        m_indexValid = true;
    }
    return m_index.value(msgId, -1);
}

int MessageList::rowOfKey(const QString &key) const
{
    // A key without the prefix belongs to no row here; with prefix "c1:" the key "c1:m7" looks up
    // "m7".
    if (!key.startsWith(m_keyPrefix))
        return -1;
    return rowOfMsgId(key.mid(m_keyPrefix.size()));
}

void MessageList::replaceRows(int at, int count, const QList<Row> &rows)
{
    // The position is taken before rows move, while m_tops still matches them, so layOut can put
    // the same message back at the same place.
    keepAnchor(false);
    const auto first = m_rows.begin() + at;
    // Old layouts by message identifier, so a message in both the old and the new range keeps its
    // measurements and text layout.
    std::unordered_map<QString, std::unique_ptr<BubbleLayout>> leaving;
    for (auto it = first; it != first + count; ++it)
        leaving.emplace((*it)->msgId(), std::move(*it));
    std::vector<std::unique_ptr<BubbleLayout>> arriving;
    arriving.reserve(size_t(rows.size()));
    for (const Row &row : rows) {
        std::unique_ptr<BubbleLayout> layout;
        // Taking a layout leaves a null pointer behind, so an identifier listed twice in `rows`
        // reuses the old layout once and gets a fresh one after that.
        if (const auto it = leaving.find(row.msgId); it != leaving.end() && it->second) {
            layout = std::move(it->second);
            // m_guessed is kept per row: the row's old guess is taken off, and its guess after
            // setBubble and estimate is added back.
            m_guessed -= guessed(*layout);
            if (layout->bubble() != row.bubble)
                layout->setBubble(row.bubble);
        } else {
            layout = std::make_unique<BubbleLayout>(row.msgId, row.bubble);
        }
        // m_laidOutWidth is -1 until the first layOut; before that m_frame has no width, and
        // layOut estimates every row itself.
        if (m_laidOutWidth >= 0)
            layout->estimate(m_frame);
        m_guessed += guessed(*layout);
        arriving.push_back(std::move(layout));
    }
    // What goes is forgotten before it is destroyed.
    for (const auto &[msgId, gone] : leaving) {
        if (gone) {
            m_guessed -= guessed(*gone);
            std::erase(m_laidOut, gone.get());
        }
    }
    // Computed before the erase: true only for a pure append at the end, after which the existing
    // index entries are still right and only the new rows are added.
    const bool appended = at == this->count() && count == 0;
    m_rows.erase(first, first + count);
    m_rows.insert(m_rows.begin() + at, std::make_move_iterator(arriving.begin()),
                  std::make_move_iterator(arriving.end()));
    // One more top than rows; the new entries are filled by updateOffsets from m_validTops, which
    // changedFrom lowers to `at`.
    m_tops.resize(m_rows.size() + 1);

    if (appended && m_indexValid) {
        for (int i = at; i < this->count(); ++i)
            m_index.insert(m_rows[size_t(i)]->msgId(), i);
    } else {
        m_indexValid = false;
    }
    m_selection.rowsReplaced(at, count, int(rows.size()));
    // Rows after the range shift by the change in size; rows inside it are gone. At 2, count 1 and
    // three new rows: current row 5 becomes 7, current row 2 becomes -1.
    for (int *row : {&m_currentRow, &m_selectionStartRow}) {
        if (*row >= at + count)
            *row += int(rows.size()) - count;
        else if (*row >= at)
            *row = -1;
    }
    m_accessibility->rowsReplaced(at, int(rows.size()));
    changedFrom(at);
}

void MessageList::setBubble(int row, const MessageBubble &bubble)
{
    BubbleLayout &layout = *m_rows[size_t(row)];
    if (layout.bubble() == bubble)
        return;
    keepAnchor(false);
    m_guessed -= guessed(layout);
    layout.setBubble(bubble);
    if (m_laidOutWidth >= 0)
        layout.estimate(m_frame);
    m_guessed += guessed(layout);
    m_accessibility->rowChanged(row);
    changedFrom(row);
}

void MessageList::changedFrom(int row)
{
    // Tops above `row` are unaffected; everything from its top down is recomputed.
    m_validTops = std::min(m_validTops, row);
    m_layoutDirty = true;
    // One layout for all the changes of this turn.
    if (!m_layoutPosted) {
        m_layoutPosted = true;
        QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
    }
}

bool MessageList::event(QEvent *event)
{
    // Handled here and not passed on; a request that finds the layout already done by a paint or a
    // query does nothing.
    if (event->type() == QEvent::LayoutRequest) {
        m_layoutPosted = false;
        if (m_layoutDirty)
            layOut();
        return true;
    }
    // The repaint shows or hides the focus ring that paintEvent draws.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
        viewport()->update();
    return QAbstractScrollArea::event(event);
}

void MessageList::keepAnchor(bool atEndStays)
{
    // An anchor not yet used by layOut wins; with a dirty layout m_tops may not match the rows, so
    // no new anchor is taken.
    if (m_anchor || m_layoutDirty)
        return;
    const int value = verticalScrollBar()->value();
    // Only a list scrolled to its bottom sticks to the end; a list that fits the screen, at value
    // 0, anchors to its top row instead.
    if (atEndStays && value > 0 && value >= verticalScrollBar()->maximum()) {
        m_anchor = Anchor{{}, 0, 0, true};
        return;
    }
    // Otherwise the anchor is the row at the screen's top and how far into it the screen starts:
    // value 130 in a row whose top is 100 gives offset 30.
    const int row = rowAtContentY(value);
    if (row < 0)
        m_anchor = Anchor{};
    else
        m_anchor = Anchor{m_rows[size_t(row)]->msgId(), row, value - m_tops[size_t(row)], false};
}

int MessageList::rowAtContentY(int y) const
{
    if (m_rows.empty())
        return -1;
    // Searches only the tops of real rows. With tops 0, 40, 90 and y 50 the first top above 50 is
    // index 2, so row 1; a y past the end gives the last row, a negative y row 0.
    const auto it = std::upper_bound(m_tops.begin(), m_tops.begin() + count(), y);
    return std::max(0, int(it - m_tops.begin()) - 1);
}

int MessageList::maxValue() const
{
    return std::max(0, contentHeight() - viewport()->height());
}

void MessageList::updateOffsets()
{
    for (int i = m_validTops; i < count(); ++i)
        m_tops[size_t(i) + 1] = m_tops[size_t(i)] + m_rows[size_t(i)]->height();
    m_validTops = count();
}

// Where the scroll position has to be for the anchor to stay where it was.
int MessageList::anchoredValue() const
{
    if (!m_anchor)
        return std::clamp(verticalScrollBar()->value(), 0, maxValue());
    if (m_anchor->atEnd)
        return maxValue();
    // When the anchored message has left the list, the row index it had is used instead, clamped
    // into the list.
    int row = m_anchor->msgId.isEmpty() ? -1 : rowOfMsgId(m_anchor->msgId);
    if (row < 0)
        row = std::clamp(m_anchor->row, 0, std::max(0, count() - 1));
    const int top = m_rows.empty() ? 0 : m_tops[size_t(row)];
    return std::clamp(top + m_anchor->offset, 0, maxValue());
}

// Measures the rows between two content heights; true when a height changed.
bool MessageList::measureRows(int top, int bottom)
{
    bool changed = false;
    // Starts at the row holding `top` and stops at the first row starting at or below `bottom`;
    // offsets are refreshed after each change so the stop test sees the new tops.
    for (int i = std::max(0, rowAtContentY(top)); i < count() && m_tops[size_t(i)] < bottom; ++i) {
        BubbleLayout &row = *m_rows[size_t(i)];
        const int before = row.height();
        const bool hadLayout = row.hasTextLayout();
        m_guessed -= guessed(row);
        row.measure(m_frame, true);
        noteLayout(row, hadLayout);
        if (row.height() != before) {
            changed = true;
            m_validTops = std::min(m_validTops, i);
            updateOffsets();
        }
    }
    return changed;
}

void MessageList::layOut()
{
    m_inLayout = true;
    const int width = viewport()->width();
    // At a new width every estimate is stale: all rows are re-estimated, m_guessed is recounted
    // from zero and all tops are rebuilt.
    if (width != m_laidOutWidth) {
        m_laidOutWidth = width;
        m_frame.setWidth(width);
        m_guessed = 0;
        for (const auto &row : m_rows) {
            row->estimate(m_frame);
            m_guessed += guessed(*row);
        }
        m_validTops = 0;
    }
    updateOffsets();
    // Rows on screen get their exact heights; each change can bring others on screen.
    const int height = viewport()->height();
    // Exact heights can move the anchored position and bring other rows on screen; at most four
    // passes are made, each ending the loop early when no height changed.
    for (int pass = 0; pass < 4; ++pass) {
        const int top = anchoredValue();
        if (!measureRows(top, top + height))
            break;
    }
    // m_inLayout is still set, so the scroll this causes is ignored by scrollContentsBy, and a
    // resize from the scroll bar showing or hiding is put off by resizeEvent.
    QScrollBar *bar = verticalScrollBar();
    bar->setPageStep(height);
    bar->setRange(0, maxValue());
    bar->setValue(anchoredValue());
    // An anchor is used once; the next edit takes a new one.
    m_anchor.reset();
    m_layoutDirty = false;
    m_inLayout = false;

    if (m_guessed > 0 && isVisible())
        m_measureTimer.start();
    viewport()->update();
}

// Measures the rows nearest to the screen first, for a few milliseconds.
void MessageList::measureSlice()
{
    if (m_guessed == 0 || !isVisible())
        return;
    if (m_layoutDirty)
        layOut();
    // Heights above the screen may change, so the message on screen, or the end of the list, is
    // recorded here and restored below.
    keepAnchor(true);
    QElapsedTimer clock;
    clock.start();
    const int first = rowAtContentY(verticalScrollBar()->value());
    int lowest = count();
    // Walks outward from the top row on screen, one row below and one above per step: first,
    // first-1, first+1, first-2, until no guesses remain or the slice's time is spent.
    for (int distance = 0; m_guessed > 0 && clock.nsecsElapsed() < sliceNanos; ++distance) {
        // Rows close enough to be scrolled to soon keep their layout for painting.
        const bool keep = distance <= keptAround;
        for (const int i : {first + distance, first - 1 - distance}) {
            if (i < 0 || i >= count() || m_rows[size_t(i)]->isMeasured(m_frame))
                continue;
            BubbleLayout &row = *m_rows[size_t(i)];
            const bool hadLayout = row.hasTextLayout();
            row.measure(m_frame, keep);
            noteLayout(row, hadLayout);
            // Only rows found unmeasured are counted off; rows a paint measured meanwhile are
            // skipped uncounted, which is why the count is zeroed once every row was visited.
            --m_guessed;
            lowest = std::min(lowest, i);
        }
        // Every row was looked at: those a paint measured on the way are counted too.
        if (first + distance >= count() && first - 1 - distance < 0) {
            m_guessed = 0;
            break;
        }
    }
    // Tops are recomputed from the highest row measured in this slice.
    m_validTops = std::min(m_validTops, lowest);
    updateOffsets();
    // The rows on screen were exact already: only the scroll bar moves.
    m_inLayout = true;
    QScrollBar *bar = verticalScrollBar();
    bar->setRange(0, maxValue());
    bar->setValue(anchoredValue());
    m_inLayout = false;
    m_anchor.reset();
    if (m_guessed > 0)
        m_measureTimer.start();
}

void MessageList::scrollContentsBy(int, int)
{
    // Scroll changes made by layOut and measureSlice need no handling here.
    if (m_inLayout)
        return;
    // Scrolled by the user or a program: rows coming on screen get their exact heights.
    if (!m_layoutDirty && m_guessed > 0) {
        // Anchored to the row now at the top, so the layout keeps the position just scrolled to.
        keepAnchor(false);
        layOut();
        return;
    }
    viewport()->update();
}

void MessageList::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Inside layOut a resize comes from the scroll bar showing or hiding; another layout is posted
    // for the new width instead of re-entering, and count() lowers no valid tops.
    if (m_inLayout) {
        changedFrom(count());
        return;
    }
    // A list at its end stays at the end through the resize; otherwise the top row stays in place.
    keepAnchor(true);
    layOut();
}

void MessageList::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    // Measuring stops while the list is hidden; showing it resumes.
    if (m_guessed > 0)
        m_measureTimer.start();
}

QRect MessageList::rowRect(int row)
{
    // The rect is read from m_tops, so a pending layout is done first.
    if (m_layoutDirty)
        layOut();
    const int y = m_tops[size_t(row)] - verticalScrollBar()->value();
    return QRect(0, y, viewport()->width(), m_rows[size_t(row)]->height());
}

QRect MessageList::bubbleRect(int row)
{
    const QRect band = rowRect(row);
    // The bubble's rect in row coordinates, moved into the row's band and rounded outward to whole
    // pixels.
    return m_rows[size_t(row)]->bubbleRect(m_frame).translated(band.topLeft()).toAlignedRect();
}

QRect MessageList::textRect(int row)
{
    const QRect band = rowRect(row);
    return m_rows[size_t(row)]->textRect(m_frame).translated(band.topLeft()).toAlignedRect();
}

int MessageList::rowAt(int y)
{
    if (m_layoutDirty)
        layOut();
    const int contentY = y + verticalScrollBar()->value();
    // Points above the first row or below the last give -1 rather than a clamped row.
    if (contentY < 0 || contentY >= contentHeight())
        return -1;
    return rowAtContentY(contentY);
}

bool MessageList::isAtEnd()
{
    if (m_layoutDirty)
        layOut();
    return verticalScrollBar()->value() >= maxValue();
}

void MessageList::scrollToEnd()
{
    // Replaces any anchor taken earlier and lays out at once, so the scroll bar is at the end on
    // return.
    m_anchor = Anchor{{}, 0, 0, true};
    layOut();
}

void MessageList::paintEvent(QPaintEvent *event)
{
    if (m_layoutDirty)
        layOut();
    QPainter painter(viewport());
    painter.fillRect(event->rect(), AppTheme::light().background);
    // Focus without a current message rings the whole list.
    if (hasFocus() && (m_currentRow < 0 || m_currentRow >= count()))
        paintFocusRing(painter, viewport()->rect().adjusted(1, 1, -1, -1), 0);
    if (m_rows.empty())
        return;
    const int value = verticalScrollBar()->value();
    // Content coordinates of the damaged area; QRect::bottom is inclusive, hence the + 1.
    const int top = value + event->rect().top();
    const int bottom = value + event->rect().bottom() + 1;
    const int first = rowAtContentY(top);
    int last = first;
    for (int i = first; i < count() && m_tops[size_t(i)] < bottom; ++i) {
        BubbleLayout &row = *m_rows[size_t(i)];
        const bool hadLayout = row.hasTextLayout();
        // The part of the selection inside this row's text, as character positions in the layout.
        const auto [start, end] = m_selection.rangeIn(i, int(row.bubble().text.size()));
        row.paint(painter, m_frame, QPointF(0, m_tops[size_t(i)] - value), start, end);
        // Painting may create a text layout for the row; recording it lets dropFarLayouts free it
        // later.
        noteLayout(row, hadLayout);
        last = i;
    }
    // The ring is drawn only when the current row was painted in this pass.
    if (hasFocus() && m_currentRow >= first && m_currentRow <= last)
        paintFocusRing(painter, bubbleRect(m_currentRow).adjusted(-3, -3, 3, 3), 14);
    dropFarLayouts(first, last);
}

void MessageList::noteLayout(BubbleLayout &row, bool hadLayout)
{
    // Only a row that gained a layout is added; duplicates this can leave are removed by
    // dropFarLayouts.
    if (!hadLayout && row.hasTextLayout())
        m_laidOut.push_back(&row);
}

// Looks at the rows holding a layout only, however long the list.
void MessageList::dropFarLayouts(int first, int last)
{
    // Nothing is done until more layouts are recorded than the painted rows plus 30 on each side;
    // with 12 rows painted, up to 72 entries are left alone.
    if (int(m_laidOut.size()) <= last - first + 1 + 2 * keptAround)
        return;
    // Sorting by pointer brings duplicate entries together for std::unique.
    std::sort(m_laidOut.begin(), m_laidOut.end());
    m_laidOut.erase(std::unique(m_laidOut.begin(), m_laidOut.end()), m_laidOut.end());
    std::erase_if(m_laidOut, [&](BubbleLayout *row) {
        if (!row->hasTextLayout())
            return true;
        const int i = rowOfMsgId(row->msgId());
        // Rows within 30 of the painted range keep their layout for scrolling back; the others
        // give it up.
        if (i >= first - keptAround && i <= last + keptAround)
            return false;
        row->dropTextLayout();
        return true;
    });
}

} // namespace halvern
