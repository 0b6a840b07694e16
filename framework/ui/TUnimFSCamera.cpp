#include "ui/TUnimFSCamera.h"

#include "ui/TUnimForm.h"

namespace ui {

// A capture is the user's tap on the live picture; the rest the browser reports of the
// camera itself, which it opens when it draws the view, on a hidden page too.
const TKind TUnimFSCamera::kKind{
    .name = "camera",
    .events = {"fs_camera_getimage"},
    .notices = {"fs_camera_start", "fs_camera_stop", "fs_camera_error", "fs_camera_resize"},
    .props = {"cameraDefault", "getImageOnClick", "align"},
    .endpoint = TEndpoint::Camera};

TUnimFSCamera::TUnimFSCamera(TUnimForm& owner, std::string name, TControl* parent, TBounds bounds,
                             TCameraDefault cameraDefault, bool getImageOnClick)
    : TControl(owner, std::move(name), kKind, parent, bounds) {
  Init("cameraDefault", cameraDefault == TCameraDefault::Back ? "back" : "front");
  Init("getImageOnClick", getImageOnClick);
  Init("align", "top");
  // Taken without a handler: a captured frame is dropped.
  for (auto event : kKind.events) AddEvent(std::string(event));
  for (auto notice : kKind.notices) AddEvent(std::string(notice));
}

void TUnimFSCamera::Start() { Owner().RequestCameraStart(*this); }

}  // namespace ui
