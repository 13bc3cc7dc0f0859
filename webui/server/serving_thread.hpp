#pragma once
// What a handler's reply tells the thread pool about the thread serving it.

// The reply streams (its head goes out before its end), or sends a file too
// large for the socket's buffers: the thread is held for as long as that
// runs, so the pool need not wait to find that out before it starts another.
// Does nothing outside the pool's threads.
void threadHeld();
