// What the program does when the X server refuses a request or its connection is lost.
//
// Xlib's own answer to either is to print a report and call exit(), which runs the program's
// static destructors while its threads still run (and so aborts) and saves nothing. Once
// watched, an X error or a lost connection is said in one line on standard error and turns into
// an ordinary quit request: the run loop ends the application as a closed window does, with its
// stores saved. Later errors of the same connection are let pass silently, and Xlib's calls on a
// lost connection return without effect, so the quit can run to its end.
#pragma once

#include <string>

namespace platform {

// Starts watching the X connection that SDL's window uses (native_display is its Display*).
// Any thread may meet an error afterwards, and wake is called on that thread from inside Xlib:
// it must make the UI thread's wait return without a request of the X connection (SDL's own
// wake-up is one, sent over a second connection whose loss Xlib would answer with exit()).
void x11_watch_errors(void *native_display, const std::string &display_name, void (*wake)(void *),
                      void *wake_data);
// Stops calling wake (before the window goes). The handlers stay: destroying a window that is
// already gone is itself an error, and they only take note of it from now on.
void x11_unwatch_errors();
// Whether an X error or the lost connection asked the program to quit. Reading it clears it,
// so the request is delivered once.
bool x11_take_quit_request();
// The connection's socket, which a wait may watch beside its own wake-up.
int x11_connection_fd(void *native_display);
// Whether the connection was lost (calls on it do nothing from then on).
bool x11_connection_lost();

}  // namespace platform
