#pragma once
// A live camera view. The browser opens the camera when it draws the view; a tap can
// capture a frame. Its events reach the server and are dropped: no frame is kept.
#include "ui/TControl.h"

namespace ui {

enum class TCameraDefault { Back, Front };

class TUnimFSCamera : public TControl {
 public:
  static const TKind kKind;

  TUnimFSCamera(TUnimForm& owner, std::string name, TControl* parent, TBounds bounds, TCameraDefault cameraDefault,
                bool getImageOnClick);

  // Asks the browser for a camera stream with no preference and shows it in place of the current one.
  void Start();
};

}  // namespace ui
