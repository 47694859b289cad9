/*
 * Shows a prompt for a peer's alias as a child widget over the whole window: a dimmed barrier with
 * a centred card holding a title, a length-limited field, a counter and Cancel and Save buttons.
 * showRenameDialog builds it on the top-level window and opens it, and isRenameDialogOpen finds it
 * again by its object name. An event filter on the window keeps the barrier the window's size, and
 * resizeEvent re-centres the card. Save closes the dialog first, then starts the asynchronous
 * rename. When the dialog finishes either way, focus goes back to the widget that had it before,
 * if that widget still exists and is visible.
 */
#include "ui/chat/rename_dialog.h"

#include "app_state.h"
#include "core/async.h"
#include "core/text.h"
#include "ui/common/app_theme.h"
#include "ui/common/input_field.h"
#include "core/log_channels.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvern {

namespace {

constexpr int aliasLimit = 32;

// The dialog card, centred over a barrier that dims the window and closes the
// dialog when clicked, as Cancel does.
class RenameDialog final : public QDialog {
public:
    // The opener is taken before the dialog takes focus, and QPointer clears it if that widget is
    // deleted.
    RenameDialog(QWidget *window, AppState &state, const QString &peerId)
        : QDialog(window),
          m_state(state),
          m_peerId(peerId),
          m_opener(window->focusWidget()),
          m_card(new QWidget(this)),
          m_field(new InputField(m_card)),
          m_counter(new QLabel(m_card))
    {
        const AppTheme &theme = AppTheme::light();
        // Drawn inside the window over its content, not as a window of its own.
        setWindowFlags(Qt::Widget);
        setObjectName(QStringLiteral("rename-dialog"));
        setWindowTitle(QStringLiteral("Rename peer"));
        setAccessibleName(QStringLiteral("Rename peer"));
        setAttribute(Qt::WA_DeleteOnClose);

        auto *title = new QLabel(QStringLiteral("Rename peer"), m_card);
        title->setTextFormat(Qt::PlainText);
        title->setFont(theme.largeTitle.font());
        setTextColor(title, theme.largeTitle.color);
        m_field->setObjectName(QStringLiteral("rename-field"));
        m_field->setAccessibleName(QStringLiteral("Alias"));
        m_field->setPlaceholderText(QStringLiteral("Alias"));
        m_field->setMaxGraphemes(aliasLimit);
        // The field starts with the current alias, or empty when the peer has none.
        m_field->setText(state.aliasOf(peerId).value_or(QString()));
        m_counter->setTextFormat(Qt::PlainText);
        m_counter->setFont(theme.small.font());
        m_counter->setAlignment(Qt::AlignRight);
        setTextColor(m_counter, theme.mutedText);
        connect(m_field, &QLineEdit::textChanged, this, &RenameDialog::count);
        // Called once so the counter shows the count, such as "0/32", before any edit.
        count();

        auto *cancel = new QPushButton(QStringLiteral("Cancel"), m_card);
        auto *save = new QPushButton(QStringLiteral("Save"), m_card);
        // This order is the Tab cycle used by focusNextPrevChild: field, then Cancel, then Save.
        m_chain = {m_field, cancel, save};
        cancel->setObjectName(QStringLiteral("rename-cancel"));
        save->setObjectName(QStringLiteral("rename-save"));
        cancel->setStyleSheet(theme.filledButtonStyle(theme.mutedText));
        save->setStyleSheet(theme.filledButtonStyle(theme.primary));
        // Enter is handled by the dialog: it presses a focused button, never a default one.
        for (QPushButton *b : {cancel, save}) {
            b->setAutoDefault(false);
            b->setDefault(false);
            b->setCursor(Qt::PointingHandCursor);
        }
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        // finished follows accept and reject alike, including a click on the barrier or Escape.
        connect(this, &QDialog::finished, this, [this] {
            if (m_opener && m_opener->isVisible())
                m_opener->setFocus(Qt::OtherFocusReason);
        });
        connect(save, &QPushButton::clicked, this, &RenameDialog::save);

        auto *buttons = new QHBoxLayout;
        buttons->addStretch(1);
        buttons->addWidget(cancel);
        buttons->addWidget(save);
        auto *layout = new QVBoxLayout(m_card);
        layout->setContentsMargins(24, 20, 24, 20);
        layout->setSpacing(12);
        layout->addWidget(title);
        layout->addWidget(m_field);
        layout->addWidget(m_counter);
        layout->addLayout(buttons);
        m_card->setFixedWidth(360);
        m_card->adjustSize();

        // Only the window's resize events are acted on in eventFilter. setGeometry gives the first
        // size.
        window->installEventFilter(this);
        setGeometry(window->rect());
    }

    void open() override
    {
        QDialog::open();
        raise();
        m_field->setFocus();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        return QDialog::eventFilter(watched, event);
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QDialog::resizeEvent(event);
        // Example: an 800-pixel-wide window with the 360-wide card puts the card at x 220.
        m_card->move((width() - m_card->width()) / 2, (height() - m_card->height()) / 2);
    }

    void paintEvent(QPaintEvent *) override
    {
        const AppTheme &theme = AppTheme::light();
        QPainter painter(this);
        // The barrier is the theme's text colour at 35% opacity. The card's rounded surface is
        // painted on the dialog at the card's geometry.
        QColor scrim = theme.text;
        scrim.setAlphaF(0.35);
        painter.fillRect(rect(), scrim);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.surface);
        painter.drawRoundedRect(QRectF(m_card->geometry()), 16, 16);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        // Presses inside the card's area that no child takes reach here and are ignored.
        if (!m_card->geometry().contains(event->position().toPoint()))
            reject();
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->accept();
            // Enter in the field saves nothing: only a pressed button acts.
            if (auto *button = qobject_cast<QPushButton *>(focusWidget()))
                button->click();
            return;
        }
        QDialog::keyPressEvent(event);
    }

    // A child widget has no modality of its own: Tab and Shift+Tab go round
    // the dialog's controls and never out to the screen below.
    bool focusNextPrevChild(bool next) override
    {
        const qsizetype count = m_chain.size();
        const qsizetype at = m_chain.indexOf(focusWidget());
        // Example with three controls: from Save (2), next goes to the field (0). From the field,
        // back goes to (0 + 2) % 3 = 2, Save. Focus outside the chain goes to the field.
        const qsizetype to = at < 0 ? 0 : (at + (next ? 1 : count - 1)) % count;
        m_chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }

private:
    void count()
    {
        // Counting graphemes keeps the counter in the same unit as the field's limit.
        m_counter->setText(QString::number(graphemeCount(m_field->text())) + QLatin1Char('/')
                           + QString::number(aliasLimit));
        // The counter describes the field it counts.
        m_field->setAccessibleDescription(m_counter->text() + QLatin1String(" characters"));
    }

    void save()
    {
        // The values are copied into locals so nothing after accept reads the dialog's members.
        const QString text = m_field->text();
        AppState &state = m_state;
        const QString peerId = m_peerId;
        accept();
        // The store logs a failure; the dialog is already gone and shows nothing.
        spawn(state.renamePeer(peerId, text), QStringLiteral("rename peer"), channels::appState);
    }

    AppState &m_state;
    const QString m_peerId;
    QPointer<QWidget> m_opener;
    QWidget *m_card;
    InputField *m_field;
    QLabel *m_counter;
    QList<QWidget *> m_chain;
};

} // namespace

bool isRenameDialogOpen(const QWidget *window)
{
    // The match relies on the object name set in the constructor, and only a visible dialog
    // counts.
    const auto *dialog = window->findChild<RenameDialog *>(QStringLiteral("rename-dialog"));
    return dialog && dialog->isVisible();
}

void showRenameDialog(QWidget *screen, AppState &state, const QString &peerId)
{
    // Parenting to the top-level window makes the barrier cover the whole window, not just the
    // screen widget.
    auto *dialog = new RenameDialog(screen->window(), state, peerId);
    dialog->open();
}

} // namespace halvern
