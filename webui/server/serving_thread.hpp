#pragma once
// What a handler's reply tells the thread pool about the thread serving it.

// The reply streams (its head goes out before its end): the thread is held
// for as long as the stream runs, so the pool need not wait to find that
// out before it starts another. Does nothing outside the pool's threads.
void threadHeld();
