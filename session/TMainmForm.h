#pragma once
// The job images page: log in, pick a job, confirm its customer, take pictures.
#include <cstdint>
#include <memory>
#include <string>

#include "data/TConnectionSettings.h"
#include "data/TUniConnection.h"
#include "data/TUniQuery.h"
#include "ui/TUnimButton.h"
#include "ui/TUnimEdit.h"
#include "ui/TUnimFSCamera.h"
#include "ui/TUnimForm.h"
#include "ui/TUnimLabel.h"
#include "ui/TUnimTabPanel.h"
#include "ui/TUnimTabSheet.h"

class TMainmForm : public ui::TUnimForm {
 public:
  explicit TMainmForm(data::TConnectionSettings database);
  ~TMainmForm() override;

  // Controls, in creation order; owned by the form.
  ui::TUnimTabPanel* UnimTabController;
  ui::TUnimTabSheet* UnimTabLogin;
  ui::TUnimEdit* UniUserName;
  ui::TUnimEdit* UniEPassword;
  ui::TUnimButton* UniBLogin;
  ui::TUnimTabSheet* UnimPictures;
  ui::TUnimFSCamera* UnimFSCamera1;
  ui::TUnimTabSheet* UnimTabJob;
  ui::TUnimEdit* UnimEditJobno;
  ui::TUnimButton* UnimButJob;
  ui::TUnimEdit* UnimEditCustomer;
  ui::TUnimButton* UnimButCustomer;
  ui::TUnimLabel* UniLabelWelcome;

  // The database: one connection and the two lookups, this session's own.
  std::unique_ptr<data::TUniConnection> UniConnection;
  std::unique_ptr<data::TUniQuery> UniQueryGeneral;
  std::unique_ptr<data::TUniQuery> UniQueryJob;

  // What the session has learnt about the worker and the job.
  std::string CustomerName;
  std::int32_t Jobno = 0;
  std::int32_t SCLocation = 0;
  std::int32_t respperson = 0;

  void UnimFormShow();
  void UniUserNameEnter();
  void UniEPasswordEnter();
  void UniBLoginClick();
  void UnimEditJobnoEnter();
  void UnimButJobClick();
  void UnimButCustomerClick();
  // A lookup after this connects again on its own.
  void WindowClosed() override;

 private:
  void CreateControls();
  void CreateLookups(data::TConnectionSettings database);
  // networked: the database is reached over a network, where a lookup may wait for long.
  void WireHandlers(bool networked);
};
