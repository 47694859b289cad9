/*
 * Stacks the remote video over the whole screen and places the preview, statistics box, error
 * column, chat frame and button row in front of it by hand in placeLayers. A StateWatcher calls
 * redraw on each state change: redraw refreshes every layer from AppState, then places them again,
 * so positions follow the texts and visibility it has just set. The buttons and their shortcuts
 * only forward to AppState. The preview and statistics box copy a cached background per update
 * rectangle, and the chat frame exists only while the chat is open for a known peer, lifting the
 * preview and error lines by chatOffset while it does.
 */
#include "ui/call/call_screen.h"

#include "app_state.h"
#include "ui/common/app_theme.h"
#include "ui/call/call_button.h"
#include "ui/chat/direct_chat_panel.h"
#include "ui/common/elided_label.h"
#include "ui/common/input_field.h"
#include "ui/common/state_watcher.h"
#include "ui/call/video_view.h"

#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>

#include <array>
#include <cmath>

namespace halvern {

namespace {

constexpr int edge = 16;
// How far the preview and error lines rise while the chat is open: in a 720-pixel-high screen the
// chat's top is at 720 − 80 − 240 = 400, the preview's bottom at 720 − 96 − 264 = 360 and the
// error column's bottom at 720 − 64 − 264 = 392, all above the chat.
constexpr int chatOffset = 264;
// The preview keeps this fixed size whatever the window size; 180 × 135 is a 4:3 box.
constexpr QSize previewSize(180, 135);
constexpr int previewBottom = 96;
constexpr qreal previewRadius = 8;
// The square picture's corners stay inside the border's rounded inner edge.
constexpr int previewInset = 4;
constexpr int errorsBottom = 64;
constexpr int chatHeight = 240;
constexpr int chatBottom = 80;
constexpr qreal chatRadius = 14;
// The panel inside paints square: this inset keeps its corners within the
// rounded outline (radius × (1 − 1/√2) rounded up).
constexpr int chatInset = 5;
constexpr int statusMargin = 8;
constexpr int errorSpacing = 4;

// Stands for a count the state does not know yet, so that a known count of zero still shows as
// "0".
const QString emDash = QStringLiteral("\u2014");

QString countText(std::optional<qint64> count)
{
    return count ? QString::number(*count) : emDash;
}

// cameraUnavailable and any value outside the three named ones fall through to the last sentence.
QString cameraSentence(CameraFailureReason reason)
{
    switch (reason) {
    case CameraFailureReason::noCamera:
        return QStringLiteral("No camera was found on this device. Continuing with audio only.");
    case CameraFailureReason::cameraDenied:
        return QStringLiteral("Camera access was denied. Continuing with audio only.");
    case CameraFailureReason::cameraUnavailable:
        break;
    }
    return QStringLiteral("The camera is unavailable right now. Continuing with audio only.");
}

// Each line starts hidden; redrawErrors shows it only once the state gives it a text.
QLabel *errorLine(const QColor &color, QWidget *parent)
{
    QLabel *label = wrappingLabel(AppTheme::light().body.font(), color, parent);
    label->hide();
    return label;
}

// Shows `text` when there is one; true when that changed what shows.
bool showText(QLabel *label, const std::optional<QString> &text)
{
    const bool wasShown = !label->isHidden();
    const QString before = label->text();
    if (text)
        label->setText(*text);
    label->setHidden(!text);
    // True when the visibility flips or a shown line gets a new text. A hidden label keeps its old
    // text, so hiding "A" and later showing "A" again still counts as a change through the first
    // test.
    return wasShown != bool(text) || (text && before != *text);
}

// A box's translucent background, drawn once per size and then copied one
// rectangle at a time. Every video frame repaints the boxes in front of it;
// Qt blends a translucent fill, an antialiased outline or any clip of several
// rectangles span by span, and hands large ones to helper threads: many times
// the cost of the copy.
class BoxBackground {
public:
    using Draw = void (*)(QPainter &painter, const QRectF &box);

    explicit BoxBackground(Draw draw) : m_draw(draw) {}

    // Rebuilds the cached image only when the widget's size in device pixels or its ratio changes:
    // a 180 × 135 box at ratio 1.5 gives a 270 × 203 image. Otherwise each call is only copies.
    void paint(QWidget *widget, const QRegion &region)
    {
        const qreal ratio = widget->devicePixelRatioF();
        const QSize pixels = (QSizeF(widget->size()) * ratio).toSize();
        if (m_image.size() != pixels || m_image.devicePixelRatio() != ratio) {
            m_image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
            m_image.setDevicePixelRatio(ratio);
            // A new QImage's pixels are not set, so without this fill the area outside the rounded
            // shape would show whatever was in memory.
            m_image.fill(Qt::transparent);
            QPainter painter(&m_image);
            m_draw(painter, QRectF(widget->rect()));
        }
        QPainter painter(widget);
        // The image matches the widget, so drawing it at the origin under each clip copies exactly
        // that rectangle.
        for (const QRect &part : region) {
            painter.setClipRect(part);
            painter.drawImage(0, 0, m_image);
        }
    }

private:
    const Draw m_draw;
    QImage m_image;
};

} // namespace

// The preview's texts, centred in white.
class CallScreen::CenteredLabel : public QLabel {
public:
    explicit CenteredLabel(QWidget *parent) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignCenter);
        setFont(AppTheme::light().body.font());
        setTextColor(this, AppTheme::light().callPlaceholder);
    }
};

// The local camera in a small rounded box, or why it is not there.
class CallScreen::PreviewBox : public QWidget {
public:
    // The view is mirrored and has no placeholder text of its own, so it shows nothing while there
    // is no picture; the CenteredLabel says why instead.
    explicit PreviewBox(QWidget *parent)
        : QWidget(parent),
          m_label(new CenteredLabel(this)),
          m_video(new VideoStreamView(nullptr, QString(), true, this))
    {
        m_video->setAccessibleName(QStringLiteral("Your camera"));
    }

    void refresh(const AppState &state)
    {
        // The picture shows only when a local track exists and the camera is on; a null renderer
        // makes the view drop its texture. A track with the camera off reads "Camera off", no
        // track reads "No camera".
        const bool video = state.hasLocalVideo() && state.isCameraEnabled();
        m_video->setRenderer(video ? state.localRenderer() : nullptr);
        m_video->setHidden(!video);
        if (!video)
            m_label->setText(state.hasLocalVideo() ? QStringLiteral("Camera off") : QStringLiteral("No camera"));
        m_label->setHidden(video);
    }

protected:
    void paintEvent(QPaintEvent *event) override { m_background.paint(this, event->region()); }

    void resizeEvent(QResizeEvent *) override
    {
        // The label stays inside the one-pixel border.
        const QRect inside = rect().adjusted(1, 1, -1, -1);
        m_label->setGeometry(inside);
        // Square and clear of the rounded border, the picture covers its
        // area whole: a new camera frame repaints nothing behind it.
        m_video->setGeometry(rect().adjusted(previewInset, previewInset, -previewInset, -previewInset));
    }

private:
    static void drawBox(QPainter &painter, const QRectF &box)
    {
        const AppTheme &theme = AppTheme::light();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(theme.previewBorder, 1));
        painter.setBrush(theme.previewFill);
        painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), previewRadius, previewRadius);
    }

    CenteredLabel *m_label;
    VideoStreamView *m_video;
    BoxBackground m_background{drawBox};
};

// Who the peer is and what arrives: white lines on a dark box.
class CallScreen::StatusOverlay : public QWidget {
public:
    // Five fixed lines in order: the peer's name, the peer's id when it has an alias, the
    // connection state, inbound audio bytes and inbound video bytes with frames.
    StatusOverlay(AppState &state, QWidget *parent) : QWidget(parent), m_state(state)
    {
        setAccessibleName(QStringLiteral("Call statistics"));
        for (ElidedLabel *&line : m_lines) {
            line = new ElidedLabel(this);
            line->setFont(AppTheme::light().body.font());
            setTextColor(line, AppTheme::light().statsText);
        }
    }

    void refresh()
    {
        const std::optional<QString> &peer = m_state.callPeer();
        m_lines[0]->setText(QLatin1String("Peer: ") + (peer ? m_state.displayName(*peer) : QStringLiteral("unknown")));
        // The raw id is shown only when the peer has an alias, since only then does the first line
        // show something other than it.
        const bool aliased = peer && m_state.aliasOf(*peer);
        if (aliased)
            m_lines[1]->setText(QLatin1Char('(') + *peer + QLatin1Char(')'));
        m_lines[1]->setHidden(!aliased);
        m_lines[2]->setText(QLatin1String("Connection: ") + nameOf(m_state.peerConnectionState()));
        m_lines[3]->setText(QLatin1String("Inbound audio bytes: ") + countText(m_state.inboundAudioBytes()));
        const std::optional<InboundVideoStats> video = m_state.inboundVideo();
        m_lines[4]->setText(QLatin1String("Inbound video bytes: ")
                            + countText(video ? video->bytesReceived : std::nullopt) + QLatin1String(", frames: ")
                            + countText(video ? video->framesDecoded : std::nullopt));
        // A line may have just been shown or hidden, so the rest move up or down; the box's own
        // size is set later from sizeHint by placeLayers.
        placeLines();
    }

    // Widest visible line rounded up, plus the summed line heights, plus a margin on each side:
    // lines up to 200.3 pixels wide give 201 + 16 = 217.
    QSize sizeHint() const override
    {
        QSize size(0, 0);
        for (const ElidedLabel *line : m_lines) {
            if (line->isHidden())
                continue;
            // Whole pixels of the exact advance: a rounded-down width would elide.
            const qreal advance = QFontMetricsF(line->font()).horizontalAdvance(line->text());
            size.setWidth(std::max(size.width(), int(std::ceil(advance))));
            size.rheight() += line->sizeHint().height();
        }
        return size + QSize(2 * statusMargin, 2 * statusMargin);
    }

protected:
    void paintEvent(QPaintEvent *event) override { m_background.paint(this, event->region()); }

    void resizeEvent(QResizeEvent *) override { placeLines(); }

private:
    // Stacks the visible lines from the top margin, each at its own hinted height; the width is
    // clamped at zero when the box is narrower than both margins.
    void placeLines()
    {
        int y = statusMargin;
        for (ElidedLabel *line : m_lines) {
            if (line->isHidden())
                continue;
            const int height = line->sizeHint().height();
            line->setGeometry(statusMargin, y, std::max(0, width() - 2 * statusMargin), height);
            y += height;
        }
    }

    static void drawBox(QPainter &painter, const QRectF &box) { painter.fillRect(box, AppTheme::light().statsFill); }

    AppState &m_state;
    std::array<ElidedLabel *, 5> m_lines{};
    BoxBackground m_background{drawBox};
};

// The in-call chat: a rounded panel in the theme's background colour around
// the direct conversation with the call peer. The corners are painted, so they
// stay smooth at every scale; the video shows through outside them.
class CallScreen::ChatFrame : public QWidget {
public:
    // The peer is fixed for the frame's life; redrawChat replaces the whole frame when the call
    // peer changes.
    ChatFrame(AppState &state, const QString &peer, QWidget *parent)
        : QWidget(parent),
          m_panel(new DirectChatPanel(state, peer, this))
    {
    }

    const QString &peer() const { return m_panel->peerId(); }
    DirectChatPanel *panel() const { return m_panel; }

protected:
    // Only the rim around the panel is ever repainted here.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppTheme::light().background);
        painter.drawRoundedRect(QRectF(rect()), chatRadius, chatRadius);
    }

    void resizeEvent(QResizeEvent *) override
    {
        // With chatRadius 14, the formula gives 14 × 0.293 ≈ 4.1, rounded up to 5.
        m_panel->setGeometry(rect().adjusted(chatInset, chatInset, -chatInset, -chatInset));
    }

private:
    DirectChatPanel *m_panel;
};

CallScreen::CallScreen(AppState &state, QWidget *parent)
    : QWidget(parent),
      m_state(state),
      m_remote(new VideoStreamView(nullptr, QStringLiteral("Waiting for video\u2026"), false, this)),
      m_preview(new PreviewBox(this)),
      m_status(new StatusOverlay(state, this)),
      m_errors(new QWidget(this)),
      m_mediaError(errorLine(AppTheme::light().callError, m_errors)),
      m_cameraWarning(errorLine(AppTheme::light().callWarning, m_errors)),
      m_soundWarning(errorLine(AppTheme::light().callWarning, m_errors)),
      m_controls(new QWidget(this)),
      m_mute(new CallButton(QStringLiteral("Mute"), CallButton::Tone::neutral, m_controls)),
      m_camera(new CallButton(QStringLiteral("Camera off"), CallButton::Tone::neutral, m_controls)),
      m_hangUp(new CallButton(QStringLiteral("Hang up"), CallButton::Tone::danger, m_controls)),
      m_chatToggle(new CallButton(QStringLiteral("Chat"), CallButton::Tone::neutral, m_controls))
{
    // paintEvent fills the whole rectangle, so Qt need not clear what lies behind it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto *errorColumn = new QVBoxLayout(m_errors);
    errorColumn->setContentsMargins(0, 0, 0, 0);
    errorColumn->setSpacing(errorSpacing);
    errorColumn->addWidget(m_mediaError);
    errorColumn->addWidget(m_cameraWarning);
    errorColumn->addWidget(m_soundWarning);
    // Hidden until redrawErrors finds at least one line to show, so placeLayers skips it.
    m_errors->hide();
    m_chatToggle->setObjectName(QStringLiteral("call-chat-toggle"));

    connect(m_mute, &CallButton::clicked, this, [this] { m_state.toggleMute(); });
    connect(m_camera, &CallButton::clicked, this, [this] { m_state.toggleCamera(); });
    connect(m_hangUp, &CallButton::clicked, this, [this] { m_state.hangUp(); });
    connect(m_chatToggle, &CallButton::clicked, this, [this] { m_state.toggleCallChat(); });
    // Each shortcut belongs to the screen and presses its button only while that button is
    // enabled, so Ctrl+E does nothing while there is no local camera. The key text goes into the
    // button's tooltip.
    const auto shortcut = [this](CallButton *button, const QKeySequence &keys) {
        auto *key = new QShortcut(keys, this);
        connect(key, &QShortcut::activated, button, [button] {
            if (button->isEnabled())
                button->click();
        });
        button->setShortcutText(keys.toString(QKeySequence::NativeText));
    };
    shortcut(m_mute, QKeySequence(Qt::CTRL | Qt::Key_D));
    shortcut(m_camera, QKeySequence(Qt::CTRL | Qt::Key_E));
    shortcut(m_hangUp, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H));
    // Giving the screen focus lands on Hang up.
    setFocusProxy(m_hangUp);

    // The first redraw runs at once so the screen is complete before any state change arrives.
    new StateWatcher(state, this, [this] { redraw(); });
    redraw();
}

CallScreen::~CallScreen() = default;

// Same condition as redrawChat uses to keep a chat frame, so layers move up only while the frame
// exists.
int CallScreen::offset() const
{
    return m_state.callChatOpen() && m_state.callPeer() ? chatOffset : 0;
}

void CallScreen::redraw()
{
    m_remote->setRenderer(m_state.hasRemoteVideo() ? m_state.remoteRenderer() : nullptr);
    const std::optional<QString> &peer = m_state.callPeer();
    m_remote->setAccessibleName(QLatin1String("Video of ")
                                + (peer ? m_state.displayName(*peer) : QStringLiteral("unknown")));
    m_preview->refresh(m_state);
    m_status->refresh();
    // Placing comes last: it reads the statistics size hint, the error column's visibility and the
    // chat frame that the steps before it have just updated.
    redrawErrors();
    redrawChat();
    redrawControls();
    placeLayers();
}

void CallScreen::redrawErrors()
{
    const std::optional<CameraFailureReason> failure = m_state.cameraFailure();
    // All three lines are updated before testing, so no short-circuit skips one; the layout is
    // invalidated only on a change, so wrapped heights are measured again only then.
    const bool errorChanged = showText(m_mediaError, m_state.mediaError());
    const bool warningChanged =
        showText(m_cameraWarning, failure ? std::optional(cameraSentence(*failure)) : std::nullopt);
    const bool soundChanged = showText(m_soundWarning, m_state.soundDeviceWarning());
    m_errors->setHidden(m_mediaError->isHidden() && m_cameraWarning->isHidden() && m_soundWarning->isHidden());
    if (errorChanged || warningChanged || soundChanged)
        m_errors->layout()->invalidate();
}

void CallScreen::redrawChat()
{
    const std::optional<QString> &peer = m_state.callPeer();
    const bool open = m_state.callChatOpen() && peer;
    QWidget *focus = window()->focusWidget();
    // Focus counts as here when nothing has it, or when this screen or one of its children has it;
    // only then does a new chat take the focus.
    const bool focusHere = !focus || focus == this || isAncestorOf(focus);
    // The frame goes when the chat closes or the peer changes. If the focus was inside it, it
    // moves to the chat toggle so the keyboard keeps a place on this screen.
    if (m_chat && (!open || m_chat->peer() != *peer)) {
        const bool focusInChat = m_chat->isAncestorOf(focus);
        delete m_chat;
        m_chat = nullptr;
        if (focusInChat)
            m_chatToggle->setFocus(Qt::OtherFocusReason);
    }
    // After a peer change the old frame was deleted just above, so a new one for the new peer is
    // made in the same call.
    if (open && !m_chat) {
        m_chat = new ChatFrame(m_state, *peer, this);
        // Keeps the button row in front of the chat.
        m_chat->stackUnder(m_controls);
        m_chat->show();
        // The chat opened to be written in.
        if (focusHere)
            m_chat->panel()->inputField()->setFocus(Qt::OtherFocusReason);
    }
}

void CallScreen::redrawControls()
{
    m_mute->setLabel(m_state.isMuted() ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
    m_camera->setLabel(m_state.isCameraEnabled() ? QStringLiteral("Camera off") : QStringLiteral("Camera on"));
    m_camera->setEnabled(m_state.hasLocalVideo());
    const std::optional<QString> &peer = m_state.callPeer();
    // With no peer there is nothing unread. Three unread messages read "Chat (3)", and the label's
    // object name marks the unread state.
    const int unread = peer ? m_state.unreadCount(*peer) : 0;
    m_chatToggle->setLabel(unread >= 1 ? QStringLiteral("Chat (%1)").arg(unread) : QStringLiteral("Chat"));
    m_chatToggle->label()->setObjectName(unread >= 1 ? QStringLiteral("call-chat-unread") : QString());
}

void CallScreen::placeLayers()
{
    const int x = offset();
    // The remote video is the bottom layer and fills the whole screen.
    m_remote->setGeometry(rect());
    // 16 pixels from the right and 96 plus the chat offset from the bottom: at 1280 × 720 without
    // chat the preview sits at (1084, 489).
    m_preview->setGeometry(width() - edge - previewSize.width(), height() - previewBottom - x - previewSize.height(),
                           previewSize.width(), previewSize.height());
    const QSize status = m_status->sizeHint();
    // The statistics box takes its hinted width but never more than the screen minus both edges.
    m_status->setGeometry(edge, edge, std::min(status.width(), std::max(0, width() - 2 * edge)), status.height());
    // The error column spans the screen less the edges, and its height comes from its wrapping
    // labels at that width.
    if (!m_errors->isHidden()) {
        const int errorsWidth = std::max(0, width() - 2 * edge);
        const int errorsHeight = m_errors->heightForWidth(errorsWidth);
        m_errors->setGeometry(edge, height() - errorsBottom - x - errorsHeight, errorsWidth, errorsHeight);
    }
    // The chat spans the full width, with its bottom 80 pixels above the screen's bottom.
    if (m_chat)
        m_chat->setGeometry(0, height() - chatBottom - chatHeight, width(), chatHeight);

    // The row is as wide as the buttons' hints plus a 16-pixel gap between neighbours and is
    // centred: four 100-pixel buttons give 448, placed at x = 416 in a 1280-wide screen. Each
    // button is centred vertically in the row.
    int rowWidth = 0;
    int rowHeight = 0;
    const std::array<CallButton *, 4> buttons{m_mute, m_camera, m_hangUp, m_chatToggle};
    for (const CallButton *button : buttons) {
        rowWidth += button->sizeHint().width();
        rowHeight = std::max(rowHeight, button->sizeHint().height());
    }
    rowWidth += edge * int(buttons.size() - 1);
    m_controls->setGeometry((width() - rowWidth) / 2, height() - edge - rowHeight, rowWidth, rowHeight);
    int left = 0;
    for (CallButton *button : buttons) {
        const QSize size = button->sizeHint();
        button->setGeometry(left, (rowHeight - size.height()) / 2, size.width(), size.height());
        left += size.width() + edge;
    }
}

void CallScreen::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), AppTheme::light().callBackground);
}

// Every layer's position depends on the size, so all are placed again.
void CallScreen::resizeEvent(QResizeEvent *)
{
    placeLayers();
}

} // namespace halvern
