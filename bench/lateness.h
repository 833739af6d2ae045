#pragma once

// How late a 10 ms single-shot timer of the GUI thread fires, re-armed each time it fires:
// what a user feels of the work the event loop does in between.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

class LatenessProbe : public QObject {
public:
    LatenessProbe()
    {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [this] {
            lateMs.push_back(double(armed.nsecsElapsed()) / 1e6 - 10.0);
            arm();
        });
    }
    void arm()
    {
        armed.start();
        timer.start();
    }
    void stop() { timer.stop(); }

    // -1 when the timer never fired.
    double percentile(double p) const
    {
        if (lateMs.empty())
            return -1;
        std::vector<double> sorted = lateMs;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())))];
    }

    std::vector<double> lateMs;

private:
    QTimer timer;
    QElapsedTimer armed;
};

// Runs the event loop for `ms`.
inline void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace bench
