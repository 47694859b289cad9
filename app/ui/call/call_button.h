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
    // The key that presses the button, shown in its tooltip.
    void setShortcutText(const QString &keys);
    QLabel *label() const { return m_label; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void updateToolTip();

    const Tone m_tone;
    QLabel *m_label;
    QString m_shortcutText;
};

} // namespace halvern
