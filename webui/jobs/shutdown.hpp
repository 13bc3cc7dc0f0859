#pragma once
// SIGTERM and SIGINT (a service manager's restart, Ctrl-C) end the panel in
// order: its running jobs are stopped the way Stop does it, so the
// measurement program gets its SIGINT and saves its data, each job's end and
// log are written, and then the process ends with the status a shell reports
// for the signal. A second signal, or 30 s, ends the wait.
//
// Call before any thread starts: the signals are blocked in every thread
// and taken by one of their own.
void handleStopSignals();
