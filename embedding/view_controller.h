#pragma once

#include <QObject>
#include <QWidget>

#include <functional>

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
    // Runs `callback` once, after the first frame has been produced.
    void onNextFrame(std::function<void()> callback);
    // Redraws the whole content now.
    void forceRedraw();

private:
    QWidget *m_view;
};

} // namespace halvern
