#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <vector>

namespace halvern {

// The window content the application draws into. It reports its first frame
// once, so the host can show the window with content ready.
class ViewController : public QObject {
    Q_OBJECT

public:
    explicit ViewController(QObject *parent = nullptr);
    ~ViewController() override;

    QWidget *view() const { return m_view; }
    WId nativeWindow() const;
    // Runs `callback` once, after the next frame with content has been
    // produced: once the application attached its content, or after a grace
    // period if it never does, so a failed start still shows a window.
    void onNextFrame(std::function<void()> callback);
    // Redraws the whole content now.
    void forceRedraw();

    static constexpr int contentGraceMs = 3000;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void frameProduced();

    QWidget *m_view;
    std::vector<std::function<void()>> m_frameCallbacks;
    bool m_hasContent = false;
};

} // namespace halvern
