// RefreshContainerHeaderView: the pull-to-page header (direction 0, above the content) or footer
// (direction 1, below it) of a scroll container's view. It watches the scroll view while the
// user drags: past the pulling distance beyond its edge it shows "release" (state 0), back
// inside "normal" (state 1); when a drag ends beyond the edge it asks its delegate for a page.
// State 3 ("no more pages") and a delegate that reports loading make it ignore drags.
//
// States and their texts:
//   state       header                      footer
//   0 release   "松开获取更多精彩内容..."   the same
//   1 normal    "继续下翻获取上一页..."     "继续上翻获取下一页..."
//   2 loading   "加载中..."                 the same
//   3 last      "已经是第一页..."           "已经是最后一页..."
//
// UI thread only.
#pragma once
#include <cstdint>
#include <string>

#include "platform/scroll_view.h"
#include "platform/view.h"

class RefreshContainerHeaderView;

class RefreshContainerHeaderDelegate {
 public:
  virtual ~RefreshContainerHeaderDelegate() = default;
  virtual bool RefreshContainerHeaderDataSourceIsLoading(RefreshContainerHeaderView *view) = 0;
  virtual void RefreshContainerHeaderDidTriggerRefresh(RefreshContainerHeaderView *view,
                                                       int32_t direction) = 0;
};

class RefreshContainerHeaderView : public platform::View {
 public:
  static constexpr int32_t kStateRelease = 0;
  static constexpr int32_t kStateNormal = 1;
  static constexpr int32_t kStateLoading = 2;
  static constexpr int32_t kStateNoMorePages = 3;
  static constexpr float kLabelHeight = 20;
  static constexpr float kLabelFontSize = 15;
  static constexpr uint32_t kLabelColor = 0xFF576C89u;   // (87, 108, 137)
  static constexpr uint32_t kLabelShadow = 0xFFE6E6E6u;  // white 0.9, opaque

  // initWithFrame: the label across the top, state 1.
  explicit RefreshContainerHeaderView(const platform::Rect &frame);

  void setState(int32_t state);
  int32_t state() const { return _state; }
  void RefreshScrollViewSetDirection(int32_t direction);
  int32_t direction() const { return _direction; }
  void RefreshScrollViewSetPullingDistance(float distance) { _pulling_distance = distance; }
  float pullingDistance() const { return _pulling_distance; }
  void RefreshScrollViewDidScroll(platform::ScrollView &scroll);
  void RefreshScrollViewDidEndDragging(platform::ScrollView &scroll);
  void RefreshScrollViewDataSourceDidFinishedLoading(platform::ScrollView &scroll);
  RefreshContainerHeaderDelegate *delegate() const { return _delegate; }
  void setDelegate(RefreshContainerHeaderDelegate *delegate) { _delegate = delegate; }
  // The label's text (after the localisation lookup).
  const std::string &statusText() const { return _statusText; }

  // The width follows the superview's (the autoresizing of the tablet OS).
  void follow_width(float width);
  void draw(platform::DrawContext &context, const platform::Rect &dirty) override;

 private:
  // Beyond the edge by more than the pulling distance.
  bool beyond(platform::ScrollView &scroll) const;

  RefreshContainerHeaderDelegate *_delegate = nullptr;
  int32_t _state = kStateNormal;
  int32_t _direction = 0;
  std::string _statusText;
  float _pulling_distance = 0;
};
