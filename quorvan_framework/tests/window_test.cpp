// Windows, the window manager and the widget tree's geometry, focus and destruction.
#include <gtest/gtest.h>

#include <vector>

#include "framework_fixture.h"
#include "linux_interface/quorvan_view.h"
#include "screen/screen.h"
#include "window/window_manager.h"

namespace qvtest {
namespace {

// Windows made here ask for the rect 0,0,300,200, which puts a default window on screen at y 20 to
// 220. make() only notes a failed creation and still returns the null pointer, so a test that goes
// on to use it will crash.
class WindowTest : public FrameworkTest {
 protected:
  window *make(int32_t id, uint32_t attributes = 0, int32_t visible = 1) {
    rect r{0, 0, 300, 200};
    window *w = create_window(id, &r, visible, attributes);
    EXPECT_NE(w, nullptr);
    return w;
  }
  window_manager *wm() { return get_module_window_manager(); }
};

// Log entries are pairs of widget id and event id, so two recorded widgets sharing an id within
// one test would be counted together.
int32_t count_of(int32_t widget_id, int32_t event_id) {
  int32_t n = 0;
  for (auto &e : event_log()) n += (e.first == widget_id && e.second == event_id) ? 1 : 0;
  return n;
}

TEST_F(WindowTest, WindowsSitBelowTheStatusBarUnlessTheyHaveNoView) {
  // The rect is 748 high, so the shift of 20 takes it from 0..748 to 20..768.
  rect r{0, 0, 1024, 748};
  window *win = create_window(1, &r, 1, 0);
  rect at;
  get_window_rect(win, &at);
  EXPECT_EQ(at.top, 20);
  EXPECT_EQ(at.bottom, 768);
  record(&win->base, {EUI_EVENT_SIZE});
  set_window_rect(win, &r);  // the same rect again: nothing moves, no size event
  get_window_rect(win, &at);
  // Still 20 and not 40: the rect goes in without the offset and is read back with it, so setting
  // the same values again must not add the offset a second time.
  EXPECT_EQ(at.top, 20);
  EXPECT_TRUE(event_log().empty());

  window *bare = create_window(2, &r, 1, WIDGET_ATTR_NO_VIEW);
  get_window_rect(bare, &at);
  EXPECT_EQ(at.top, 0);
  EXPECT_EQ(is_window_enable(bare), 0);  // no view: takes no input
}

TEST_F(WindowTest, ActivatingDeliversTheActivateEventTwice) {
  window *a = make(1);
  window *b = make(2);
  // Creating a visible window activates it, so the last one made is active without any further
  // call.
  EXPECT_EQ(wm()->active, b);
  record(&a->base, {EUI_EVENT_ACTIVE});
  record(&b->base, {EUI_EVENT_ACTIVE});
  set_window_active(a, 1);
  EXPECT_EQ(wm()->active, a);
  // Both the window that gains activation and the one that loses it get the event twice, so a
  // handler has to cope with the repeat. Only the number is checked here, not the order.
  EXPECT_EQ(count_of(1, EUI_EVENT_ACTIVE), 2);
  EXPECT_EQ(count_of(2, EUI_EVENT_ACTIVE), 2);
  EXPECT_EQ(b->active, 0);
  EXPECT_EQ(wm()->windows.back(), a);  // to the top of the z-order
}

TEST_F(WindowTest, WindowThatCannotActivateNeverBecomesActive) {
  window *a = make(1);
  event_log().clear();
  // This window is created visible, yet the container-insert attribute keeps it from taking
  // activation. Neither creation, showing nor an explicit request may move it away from the first
  // window.
  window *passive = make(2, WIDGET_ATTR_CONTAINER_INSERT);
  record(&passive->base, {EUI_EVENT_ACTIVE});
  show_window(passive, 1);
  set_window_active(passive, 1);
  EXPECT_EQ(wm()->active, a);
  EXPECT_TRUE(event_log().empty());
}

TEST_F(WindowTest, HidingTheActiveWindowActivatesTheNearestOneBelowElseAbove) {
  window *bottom = make(1);
  window *middle = make(2);
  window *top = make(3);
  EXPECT_EQ(wm()->active, top);
  show_window(top, 0);
  EXPECT_EQ(wm()->active, middle);
  // With the bottom window disabled, hiding the middle one leaves no window that is both visible
  // and enabled, so the active pointer has to become null rather than keep a hidden window.
  set_window_enable(bottom, 0);
  show_window(middle, 0);
  EXPECT_EQ(wm()->active, nullptr);  // the bottom one is disabled, the top one hidden
  set_window_enable(bottom, 1);
  show_window(top, 1);
  set_window_active(bottom, 1);
  show_window(bottom, 0);
  EXPECT_EQ(wm()->active, top);  // nothing below: the search goes up
}

TEST_F(WindowTest, ModalWindowDisablesTheOthersAlsoThoseCreatedAfterIt) {
  window *a = make(1);
  // Created hidden, so that show_modal_window_ex is what brings it up.
  window *dialog = make(2, 0, 0);
  show_modal_window_ex(dialog);
  EXPECT_EQ(is_window_enable(a), 0);
  EXPECT_EQ(is_window_enable(dialog), 1);
  window *later = make(3);
  EXPECT_EQ(is_window_enable(later), 0);
  // The later window is visible and newer, but keyboard input stays with the modal one.
  EXPECT_EQ(get_keyboard_input_window(wm()), dialog);

  window *second = make(4, 0, 0);
  show_modal_window_ex(second);
  EXPECT_EQ(is_window_enable(dialog), 0);
  // Modal windows nest: closing the second gives input back only to the first dialog. The plain
  // windows stay disabled until the modal stack is empty.
  close_window(second);
  EXPECT_EQ(is_window_enable(dialog), 1);
  EXPECT_EQ(is_window_enable(later), 0);
  close_window(dialog);
  EXPECT_EQ(is_window_enable(a), 1);
  EXPECT_EQ(is_window_enable(later), 1);
  // The closed dialog is still queried here, so closing must not free the window.
  EXPECT_EQ(is_window_enable(dialog), 1);
  EXPECT_TRUE(wm()->modal_stack.empty());
}

TEST_F(WindowTest, ModalWindowTakesTheTouchesOfTheWindowsUnderIt) {
  window *a = make(1);
  record(&a->base, {EUI_EVENT_LBUTTONDOWN});
  window *dialog = make(2, 0, 0);
  // The dialog covers 400..500 in both directions, so the touch at 50,50 misses it and falls
  // inside the first window. That window still must not see the press, because being modal blocks
  // touches outside the dialog too.
  rect small{400, 400, 500, 500};
  set_window_rect(dialog, &small);
  show_modal_window_ex(dialog);
  down(50, 50);
  up(50, 50);
  EXPECT_TRUE(event_log().empty());
}

TEST_F(WindowTest, DestroyingAnOpenWindowSendsNoCloseEvent) {
  window *a = make(1);
  record(&a->base, {EUI_EVENT_CLOSE, EUI_EVENT_DESTROY});
  // Both events are recorded but only the destroy one arrives, so cleanup placed in a close
  // handler does not run on this path.
  destroy_window(a);
  EXPECT_EQ(event_log(), (EventLog{{1, EUI_EVENT_DESTROY}}));
  window *b = make(2);
  record(&b->base, {EUI_EVENT_CLOSE, EUI_EVENT_SHOW});
  // Drops the first window's destroy entry, so that the next comparison sees the second window's
  // events alone.
  event_log().clear();
  close_window(b);
  EXPECT_EQ(event_log(), (EventLog{{2, EUI_EVENT_SHOW}, {2, EUI_EVENT_CLOSE}}));
}

TEST_F(WindowTest, TooltipClosesWhenItsOwnerIsPressedHiddenOrDeactivated) {
  window *owner = make(1);
  window *tip = make(2, 0, 0);
  // Kept well away from the owner, so that the press at 10,30 lands on the owner and not on the
  // tooltip.
  rect aside{600, 400, 700, 450};
  set_window_rect(tip, &aside);
  ASSERT_EQ(show_tooltip_window(tip, owner), 0);
  EXPECT_EQ(get_window_tooltip(owner), tip);
  EXPECT_EQ(tip->base.type, WIDGET_TYPE_TOOLTIP);
  down(10, 30);  // on the owner
  up(10, 30);
  EXPECT_EQ(get_window_tooltip(owner), nullptr);
  // The tooltip type lasts only while the window is attached to an owner. Once dismissed it is a
  // plain window again and can be shown as a tooltip anew, as the next step does.
  EXPECT_EQ(tip->base.type, WIDGET_TYPE_WINDOW);

  ASSERT_EQ(show_tooltip_window(tip, owner), 0);
  show_window(owner, 0);
  EXPECT_EQ(get_window_tooltip(owner), nullptr);
  EXPECT_EQ(show_tooltip_window(tip, owner), 1);  // the owner is not visible
}

TEST_F(WindowTest, DestroyingSendsDestroyDeepestFirstAndMovesTheFocusToTheParent) {
  window *win = make(1);
  rect r{0, 0, 100, 100};
  widget *outer = create_widget(2, &win->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
  widget *inner = create_widget(3, outer, &r, 1, 0, WIDGET_TYPE_PLAIN);
  widget *sibling = create_widget(4, outer, &r, 1, 0, WIDGET_TYPE_PLAIN);
  for (widget *w : {outer, inner, sibling}) record(w, {EUI_EVENT_DESTROY});
  set_widget_focus(inner);
  EXPECT_EQ(get_window_focus_widget(win), inner);
  // The id is read before the widget goes, since the pointer must not be used afterwards; the id
  // can still be checked.
  uint32_t id = get_widget_internal_id(inner);
  destroy_widget(inner);
  EXPECT_EQ(get_window_focus_widget(win), outer);
  EXPECT_EQ(is_widget_internal_id_valid(id), 0);
  // The sibling is still a child of the outer widget, so it is destroyed first: 4 comes before 2,
  // after the 3 logged by the earlier call.
  destroy_widget(outer);
  EXPECT_EQ(event_log(),
            (EventLog{{3, EUI_EVENT_DESTROY}, {4, EUI_EVENT_DESTROY}, {2, EUI_EVENT_DESTROY}}));
  EXPECT_EQ(get_window_focus_widget(win), &win->base);  // offered to the parent again
  EXPECT_EQ(get_sub_widget_count(&win->base), 0);
}

TEST_F(WindowTest, GeometryFollowsTheViewAndSizeEventsComeOnlyWithNewSizes) {
  window *win = make(1);
  rect r{10, 20, 110, 70};
  widget *w = create_widget(2, &win->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
  record(w, {EUI_EVENT_SIZE});
  rect moved{30, 40, 130, 90};
  // The result tells whether the rect changed: 1 for a move, 0 when the same rect is set again.
  EXPECT_EQ(set_widget_rect(w, &moved), 1);  // moved, same size
  EXPECT_TRUE(event_log().empty());
  EXPECT_EQ(set_widget_rect(w, &moved), 0);
  // Resizing keeps the centre. The rect 30,40,130,90 has its centre at 80,65, so a size of 120 by
  // 70 puts the left edge at 80 - 60 = 20 and the top at 65 - 35 = 30.
  eui_size bigger{120, 70};
  EXPECT_EQ(set_widget_size(w, &bigger), 1);
  EXPECT_EQ(event_log(), (EventLog{{2, EUI_EVENT_SIZE}}));
  // The view kept its centre: the stored rect follows it.
  rect now;
  get_widget_rect(w, &now);
  EXPECT_EQ(now.left, 20);
  EXPECT_EQ(now.top, 30);
  EXPECT_EQ(w->left, 20);
  EXPECT_EQ(w->width, 120);
  int32_t x = 0, y = 0;
  widget_xy_to_screen(w, &x, &y);
  EXPECT_EQ(x, 20);
  EXPECT_EQ(y, 30 + 20);  // the window sits at 20
  screen_xy_to_widget(w, &x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

TEST_F(WindowTest, ManyChildrenKeepTheirOrderWithinEachZOrder) {
  window *win = make(1);
  rect r{0, 0, 10, 10};
  // A long run of equal z-order (a bar of many entries), with higher and lower ones mixed in.
  struct Made {
    widget *w;
    int32_t z;
  };
  std::vector<Made> made;
  for (int32_t i = 0; i < 5000; ++i) {
    // Gives z-order 3 to entries 7, 1007 and so on up to 4007, and -2 to 500 up to 4500: five of
    // each, with the other 4990 at 0.
    int32_t z = i % 1000 == 7 ? 3 : (i % 1000 == 500 ? -2 : 0);
    widget *w = create_widget(100 + i, &win->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
    ASSERT_NE(w, nullptr);
    // The widget is already in the list when its z-order changes, so the move has to place it
    // behind earlier widgets of the same z-order to keep creation order.
    if (z != 0) set_widget_zorder(w, z);
    made.push_back({w, z});
  }
  // Expected: higher z-orders first; within one, the order of creation.
  std::vector<widget *> expected;
  for (int32_t z : {3, 0, -2}) {
    for (const auto &m : made) {
      if (m.z == z) expected.push_back(m.w);
    }
  }
  std::vector<widget *> found;
  for (LIST_NODE *n = get_first_sub_widget(&win->base); n != get_end_sub_widget(&win->base);
       n = LIST_NEXT(n)) {
    found.push_back(static_cast<widget *>(LIST_VALUE(n)));
  }
  EXPECT_TRUE(found == expected);
  EXPECT_EQ(get_sub_widget_count(&win->base), 5000);
}

TEST_F(WindowTest, ZOrderKeepsChildrenSortedAndTopLayeredWindowsAtTheBottomOfTheList) {
  window *win = make(1);
  rect r{0, 0, 10, 10};
  widget *a = create_widget(2, &win->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
  widget *b = create_widget(3, &win->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
  // The child list runs from the highest z-order to the lowest, so the newer widget moves ahead of
  // the older one. The window list runs the other way, with the topmost window at its back.
  set_widget_zorder(b, 5);
  EXPECT_EQ(LIST_VALUE(get_first_sub_widget(&win->base)), b);
  EXPECT_EQ(LIST_VALUE(get_last_sub_widget(&win->base)), a);
  EXPECT_EQ(get_sub_widget_by_id(&win->base, 2), a);
  window *layered = make(4, WIDGET_ATTR_TOP_LAYERED);
  EXPECT_EQ(get_window_zorder(layered), WINDOW_ZORDER_TOP_LAYERED);
  EXPECT_EQ(wm()->windows.back(), layered);  // activated: moved to the end
  window *later = make(5);
  EXPECT_EQ(wm()->active, later);
  // The layered window's view stays in front of the later window's.
  EXPECT_EQ(delegate_.context()->subviews().back(), layered->base.view);
}

// Runs without the fixture and passes a null manager. The ids must still be distinct and nonzero,
// but they count as invalid because no live widget carries them.
TEST(InternalIds, IdsMadeWithoutAWindowManagerNeverCollide) {
  uint32_t a = get_new_internal_id(nullptr), b = get_new_internal_id(nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(is_widget_internal_id_valid(a), 0);
}

}  // namespace
}  // namespace qvtest
