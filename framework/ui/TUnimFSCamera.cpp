#include "TUnimFSCamera.h"

#include <array>

#include "TUnimForm.h"

namespace ui {
namespace {

// What the browser side of the view reports; accepted and dropped.
constexpr std::array<std::string_view, 5> kCameraNotices = {"fs_camera_getimage", "fs_camera_start", "fs_camera_stop",
                                                            "fs_camera_error", "fs_camera_resize"};

}  // namespace

TUnimFSCamera::TUnimFSCamera(TUnimForm& owner, std::string name, TControl* parent, TBounds bounds,
                             TCameraDefault cameraDefault, bool getImageOnClick)
    : TControl(owner, std::move(name), "camera", parent, bounds) {
  Init("cameraDefault", cameraDefault == TCameraDefault::Back ? "back" : "front");
  Init("getImageOnClick", getImageOnClick);
  Init("align", "top");
  for (auto notice : kCameraNotices) AddEvent(std::string(notice));
}

void TUnimFSCamera::Start() { Owner().RequestCameraStart(*this); }

bool TUnimFSCamera::Discards(std::string_view event) const {
  for (auto notice : kCameraNotices)
    if (event == notice) return true;
  return false;
}

}  // namespace ui
