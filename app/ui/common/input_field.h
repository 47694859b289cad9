#pragma once

#include <QLineEdit>

namespace halvern {

// A one-line text field in the theme's input look: surface fill, rounded
// corners, a thin border that thickens in primary while focused. An optional
// limit counts user-perceived characters, so an emoji is never cut in half and
// a longer paste is cut at a character boundary.
class InputField : public QLineEdit {
    Q_OBJECT

public:
    explicit InputField(QWidget *parent = nullptr);

    // 0 lifts the limit.
    void setMaxGraphemes(qsizetype limit);
    qsizetype maxGraphemes() const { return m_maxGraphemes; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qsizetype m_maxGraphemes = 0;
};

} // namespace halvern
