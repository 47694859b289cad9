#pragma once

#include <QAbstractButton>

class QLabel;

namespace halvern {

// The rounded push button of the call screens. Its text is a child label, so
// that label can carry an element key of its own.
class CallButton : public QAbstractButton {
    Q_OBJECT

public:
    enum class Tone { neutral, accept, danger };

    CallButton(const QString &text, Tone tone, QWidget *parent = nullptr);

    // Changes the shown text and the accessible name together.
    void setLabel(const QString &text);
    QLabel *label() const { return m_label; }

protected:
    void focusInEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    const Tone m_tone;
    QLabel *m_label;
    // The focus ring shows only for focus that came from the keyboard.
    bool m_keyboardFocus = false;
};

} // namespace halvern
