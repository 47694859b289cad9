/*
 * Provides InputField, a QLineEdit that paints its own rounded box and can cap its text in
 * graphemes through the GraphemeLimit validator.
 */
#include "ui/common/input_field.h"

#include "core/text.h"
#include "ui/common/app_theme.h"

#include <QPainter>
#include <QValidator>

namespace halvern {

namespace {

// Keeps the text after the cursor and cuts what stands before it, which
// holds whatever was just typed or pasted.
class GraphemeLimit final : public QValidator {
public:
    GraphemeLimit(qsizetype limit, QObject *parent) : QValidator(parent), m_limit(limit) {}

    // Example with limit 5: typing XYZ into abcd between b and c gives abXYZcd with the cursor at
    // 5. The tail cd keeps its 2 graphemes and the part before the cursor is cut to 3, giving
    // abXcd with the cursor at 3. A result still over the limit is Invalid, and the line edit
    // refuses the edit.
    State validate(QString &input, int &pos) const override
    {
        if (graphemeCount(input) <= m_limit)
            return Acceptable;
        const QString tail = input.mid(pos);
        const QString head = leadingGraphemes(QStringView(input).first(pos), m_limit - graphemeCount(tail));
        input = head + tail;
        pos = int(head.size());
        return graphemeCount(input) <= m_limit ? Acceptable : Invalid;
    }

private:
    qsizetype m_limit;
};

} // namespace

InputField::InputField(QWidget *parent) : QLineEdit(parent)
{
    const AppTheme &theme = AppTheme::light();
    setFrame(false);
    setFont(theme.body.font());
    setTextMargins(theme.inputMarginH, theme.inputMarginV, theme.inputMarginH, theme.inputMarginV);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Text, theme.text);
    p.setColor(QPalette::PlaceholderText, theme.mutedText);
    p.setColor(QPalette::Highlight, theme.highlight);
    p.setColor(QPalette::HighlightedText, theme.text);
    setPalette(p);
}

void InputField::setMaxGraphemes(qsizetype limit)
{
    m_maxGraphemes = limit;
    delete validator();
    // The UTF-16 cap allows 64 units per grapheme, at most 1 << 22; a limit of 1000 allows 64000.
    // Without a limit the cap returns to 32767, QLineEdit's default.
    setValidator(limit > 0 ? new GraphemeLimit(limit, this) : nullptr);
    // The limit counts characters; the UTF-16 cap only has to stay out of its way.
    setMaxLength(limit > 0 ? int(qMin<qsizetype>(limit * 64, 1 << 22)) : 32767);
}

void InputField::paintEvent(QPaintEvent *event)
{
    {
        // This painter is scoped so it ends before QLineEdit paints with its own on the same
        // widget.
        const AppTheme &theme = AppTheme::light();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal width = hasFocus() ? theme.inputFocusedBorder : theme.inputBorder;
        painter.setPen(QPen(hasFocus() ? theme.primary : theme.border, width));
        painter.setBrush(theme.surface);
        // Insetting by half the pen width keeps the stroke inside the widget; the frame is off and
        // Base is transparent, so this box shows through the text.
        const qreal inset = width / 2;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), theme.inputRadius,
                                theme.inputRadius);
    }
    QLineEdit::paintEvent(event);
}

} // namespace halvern
