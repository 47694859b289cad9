#pragma once

#include <QWidget>

class QLabel;

namespace halvern {

class AppState;
class CallButton;

// Shown while a call rings in: who calls, and the buttons to accept or reject.
class IncomingScreen : public QWidget {
    Q_OBJECT

public:
    explicit IncomingScreen(AppState &state, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void redraw();

    AppState &m_state;
    QLabel *m_caller;
    QLabel *m_callerId;
    CallButton *m_accept;
    CallButton *m_reject;
};

} // namespace halvern
