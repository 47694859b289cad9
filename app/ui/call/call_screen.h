#pragma once

#include <QWidget>

#include <optional>

class QLabel;

namespace halvern {

class AppState;
class CallButton;
class VideoStreamView;

// The connected call: the remote video over the whole window and, in front of
// it, the local preview, the statistics box, the error lines, the optional
// in-call chat and the control row. It only reads the state and forwards the
// buttons: it ends nothing by itself.
class CallScreen : public QWidget {
    Q_OBJECT

public:
    explicit CallScreen(AppState &state, QWidget *parent = nullptr);
    ~CallScreen() override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    class CenteredLabel;
    class PreviewBox;
    class StatusOverlay;
    class ChatFrame;

    void redraw();
    void redrawErrors();
    void redrawChat();
    void redrawControls();
    // Places every layer for the present size and chat offset.
    void placeLayers();
    int offset() const;

    AppState &m_state;
    VideoStreamView *m_remote;
    PreviewBox *m_preview;
    StatusOverlay *m_status;
    QWidget *m_errors;
    QLabel *m_mediaError;
    QLabel *m_cameraWarning;
    QLabel *m_soundWarning;
    ChatFrame *m_chat = nullptr;
    QWidget *m_controls;
    CallButton *m_mute;
    CallButton *m_camera;
    CallButton *m_hangUp;
    CallButton *m_chatToggle;
};

} // namespace halvern
