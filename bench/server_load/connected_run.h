#pragma once

#include <QString>

#include <cstdint>

namespace halvern::bench {

// A run against a server (or a balancer in front of several) this program
// did not start, on 127.0.0.1:`port`: the clients enrol there, chat, and
// resume after a lost connection as the real client does.
struct ConnectedRun {
    std::uint16_t port = 0;
    int clients = 1000;
    int seconds = 60;
    double lobby = 200;
    double direct = 100;
    // Seconds after the traffic stops for what is waiting to arrive.
    int settleSeconds = 40;
    QString csv;
    bool check = false;
};

// Prints "traffic started" when the clock of the run starts, a line every
// second ("t=N ... presence_mismatch M"), and at the end a line "summary
// {JSON}" of what was lost, duplicated and how long reconnections took.
// Returns the exit status: 1 with `check` when a message was lost or a
// receipt was false, 2 when the run could not start.
int runConnected(const ConnectedRun &run);

} // namespace halvern::bench
