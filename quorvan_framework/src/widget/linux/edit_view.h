// The native views of the edit widget: TextFieldView over the platform's text field and
// TextViewView over its text view. Touches stay with the platform controls (a tap starts
// editing); drawing is the widget's own (its render handler, through the common drawing) with
// the control's text over it; the swipe reports are the common ones. Neither answers the widget
// through getWidgetPointer: the widget is reached through iWidget.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "platform/text_field.h"
#include "platform/text_view.h"
#include "widget/edit.h"
#include "widget/linux/widget_view.h"

class TextFieldView : public platform::TextField, public IOSWidgetProtocol {
 public:
  // initWithFrame:rect:visible:widget:attr:
  TextFieldView(platform::View *parent, const rect &r, int32_t visible, widget *w, uint32_t attr);
  ~TextFieldView() override;

  void draw(platform::DrawContext &context, const platform::Rect &dirty) override;
  void processLeftSwipe(const platform::TouchSet &ended) override;
  void processRightSwipe(const platform::TouchSet &ended) override;
  void processUpSwipe(const platform::TouchSet &ended) override;
  void processDownSwipe(const platform::TouchSet &ended) override;
  void uninit() override;
  uint32_t getAttr() const override { return iAttr; }
  widget *getWidgetPointer() const override { return nullptr; }
  platform::View *asView() override { return this; }

  // The editing-changed target: the text-change handler with the text and the user data, then
  // the begin handler when edit_set_begin_handler asked for it.
  void textFieldDidChange();
  // The view controller hands the edit widget here: each runs its handler with it, when set.
  void setReturnHandler(widget *edit);
  void setBeginHandler(widget *edit);

  widget *iWidget;
  edit_handler iHandler = nullptr;   // return handler
  edit_handler iBhandler = nullptr;  // begin handler
  int32_t layered = 0;
  uint32_t iAttr;
  platform::Point firstTouch;
  platform::Point lastTouch;
  edit_text_change_handler text_change_handler = nullptr;
  void *text_change_user_data = nullptr;
  bool begin_on_change = false;  // set by edit_set_begin_handler
};

class TextViewView : public platform::TextView, public IOSWidgetProtocol {
 public:
  TextViewView(platform::View *parent, const rect &r, int32_t visible, widget *w, uint32_t attr);
  ~TextViewView() override;

  void draw(platform::DrawContext &context, const platform::Rect &dirty) override;
  void processLeftSwipe(const platform::TouchSet &ended) override;
  void processRightSwipe(const platform::TouchSet &ended) override;
  void processUpSwipe(const platform::TouchSet &ended) override;
  void processDownSwipe(const platform::TouchSet &ended) override;
  void uninit() override;
  uint32_t getAttr() const override { return iAttr; }
  widget *getWidgetPointer() const override { return nullptr; }
  platform::View *asView() override { return this; }

  widget *iWidget;
  edit_handler iHandler = nullptr;  // stored; a text view never runs it
  int32_t layered = 0;
  uint32_t iAttr;
  platform::Point firstTouch;
  platform::Point lastTouch;
  edit_text_change_handler text_change_handler = nullptr;
  void *text_change_user_data = nullptr;
};
