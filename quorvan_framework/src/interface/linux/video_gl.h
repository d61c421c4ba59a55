// The GL thread that video views draw with: the platform's shared one (platform::shared_gl_thread),
// made on first use with SDL's context when its video runs (a window is shown), otherwise EGL's
// surfaceless one (headless runs and tests). The SDL window's compositor draws on the same
// thread, so it can show the video layers' textures.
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
// Makes the thread ready ahead of the first video view, without waiting: its context (headless:
// surfaceless EGL, made on the GL thread) and a renderer made and dropped there, which loads the
// driver's shader compiler. For the program's start, on the UI thread.
void video_gl_prepare();
// Ends the thread. REQUIRES: no renderer is alive.
void video_gl_shutdown();
