// The GL thread that video views draw with, made on first use with the platform's context:
// SDL's when its video runs (a window is shown), otherwise EGL's surfaceless one (headless runs
// and tests). The compositor of the window system is meant to draw on the same thread.
//
// Threads: any thread. Make the first call on the UI thread when SDL's video runs (SDL wants
// its windows, including the context's helper window, made there).
#pragma once
#include <memory>

namespace platform {
class GlThread;
}

// The thread, or null (with the reason printed once) when no context can be made.
platform::GlThread *video_gl_thread();
// Ends the thread. REQUIRES: no renderer is alive.
void video_gl_shutdown();
