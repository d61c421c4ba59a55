// Widget timers: at most one repeating platform timer per (widget, timer id), kept by the
// platform delegate. Each expiry runs the timer event (275) for the widget at once, with the
// timer id as its plain param; the first expiry comes one interval after add_timer.
//
// UI thread only: the platform timer runs on the calling thread's run loop.
#pragma once
#include <cstdint>

struct widget;

// 0, or 1 without a module, a delegate or a widget. A timer already running for (widget,
// timer id) is stopped and replaced.
int32_t add_timer(widget *target, int32_t timer_id, uint32_t milliseconds);
// Stops and forgets that timer. 0, or 1 without a module, a delegate or a widget.
int32_t remove_timer(widget *target, int32_t timer_id);
// Stops every timer of the widget (when the widget is destroyed).
int32_t remove_widget_timer(widget *target);

// The timer store of the module: a slab of timer nodes, a 100-slot table, two counters, the
// time of creation and a list. Nothing schedules through it on this platform (widget timers are
// platform timers); it exists between these two calls. 0, -1 for the base library's generic
// failure, or its error code.
int32_t eui_init_timer(void);
int32_t eui_uninit_timer(void);
