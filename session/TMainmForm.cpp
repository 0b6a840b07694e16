/*
 * Leads a worker through three tab sheets: log in, check a job number and confirm its customer,
 * then take pictures. The constructor builds the controls, the lookups and the event handlers, in
 * that order. Each successful step opens the next sheet and stores what it learnt in members that
 * are registered with Keep. Both lookups share one connection, which the login click opens and
 * WindowClosed closes.
 */
#include "TMainmForm.h"

#include "Lookups.h"
#include "rtl/SysUtils.h"

namespace {

using lookups::kJobLookup;
using lookups::kPersonLookup;

constexpr const char* kLoginFailed = "Login Failed";
constexpr const char* kWelcomeBack = "Welcome Back ";
constexpr const char* kInvalidJob = "Invalid Job#";
constexpr const char* kValidateJob = "Validate Job #";

// Each page fills the panel; this is its size on the design canvas.
constexpr ui::TBounds kPageBounds{0, 0, 312, 425};

}  // namespace

TMainmForm::TMainmForm(data::TConnectionSettings database) : ui::TUnimForm("MainmForm", "Job Images", 320, 480) {
  // A database file on this machine answers in microseconds and never waits on a network:
  // its lookups run where their event arrives, which costs less than handing them to a pool.
  bool networked = database.sqlitePath.empty();
  // CreateControls must come before WireHandlers, which dereferences the control pointers.
  // CreateLookups moves the settings away, so sqlitePath has to be read before it; an empty path
  // gives networked = true.
  CreateControls();
  CreateLookups(std::move(database));
  WireHandlers(networked);
  // What the session has learnt goes with the page's state when it is made again elsewhere.
  Keep("CustomerName", CustomerName);
  Keep("Jobno", Jobno);
  Keep("SCLocation", SCLocation);
  Keep("respperson", respperson);
}

TMainmForm::~TMainmForm() = default;

// Parents are passed as pointers, so the tab panel is made before its sheets and each sheet before
// its controls.
void TMainmForm::CreateControls() {
  using namespace ui;
  UnimTabController = AddControl<TUnimTabPanel>("UnimTabController", nullptr, TBounds{0, 0, 320, 480});
  UnimTabLogin = AddControl<TUnimTabSheet>("UnimTabLogin", UnimTabController, kPageBounds, "Login", true, true);
  UniUserName = AddControl<TUnimEdit>("UniUserName", UnimTabLogin, TBounds{40, 155, 225, 47},
                                      TEditSettings{.text = "User Name", .tabOrder = 0});
  UniEPassword = AddControl<TUnimEdit>("UniEPassword", UnimTabLogin, TBounds{40, 243, 225, 47},
                                       TEditSettings{.emptyText = "Password", .password = true, .tabOrder = 1});
  UniBLogin = AddControl<TUnimButton>("UniBLogin", UnimTabLogin, TBounds{40, 327, 225, 47}, "Login");
  UnimPictures =
      AddControl<TUnimTabSheet>("UnimPictures", UnimTabController, kPageBounds, "Take Pictures", false, false);
  UnimFSCamera1 = AddControl<TUnimFSCamera>("UnimFSCamera1", UnimPictures, TBounds{0, 0, 312, 177},
                                            TCameraDefault::Back, true);
  UnimTabJob = AddControl<TUnimTabSheet>("UnimTabJob", UnimTabController, kPageBounds, "Set Job #", false, false);
  UnimEditJobno = AddControl<TUnimEdit>("UnimEditJobno", UnimTabJob, TBounds{40, 155, 225, 47},
                                        TEditSettings{.text = "Enter Job Number", .tabOrder = 0});
  UnimButJob = AddControl<TUnimButton>("UnimButJob", UnimTabJob, TBounds{40, 208, 225, 47}, kValidateJob);
  // This edit and the button below start hidden; UnimButJobClick shows them once a job is found.
  UnimEditCustomer = AddControl<TUnimEdit>("UnimEditCustomer", UnimTabJob, TBounds{20, 261, 257, 47},
                                           TEditSettings{.visible = false, .tabOrder = 2});
  UnimButCustomer =
      AddControl<TUnimButton>("UnimButCustomer", UnimTabJob, TBounds{40, 314, 225, 47}, "Confirm Customer", false);
  // The label has no parent sheet, so it belongs to none of the tabs that the login moves between.
  UniLabelWelcome = AddControl<TUnimLabel>("UniLabelWelcome", nullptr, TBounds{24, 80, 257, 23}, "");
  UnimTabController->ActivePage(*UnimTabLogin);
}

// Both queries are built on the connection, so it has to exist first. The SQL is set before the
// parameter it names is given a value.
void TMainmForm::CreateLookups(data::TConnectionSettings database) {
  UniConnection = std::make_unique<data::TUniConnection>(std::move(database));
  UniQueryGeneral = std::make_unique<data::TUniQuery>(*UniConnection);
  UniQueryGeneral->SetSQL(kPersonLookup);
  UniQueryJob = std::make_unique<data::TUniQuery>(*UniConnection);
  UniQueryJob->SetSQL(kJobLookup);
  UniQueryJob->ParamByName("Jobno").AsInteger(0);
}

void TMainmForm::WireHandlers(bool networked) {
  OnForm("show", [this] { UnimFormShow(); });
  On(*UniUserName, "enter", [this] { UniUserNameEnter(); });
  On(*UniEPassword, "enter", [this] { UniEPasswordEnter(); });
  // The two lookups may wait on a networked database; a login is a guess at a password and is throttled.
  On(*UniBLogin, "click", [this] { UniBLoginClick(); },
     {.waitsOnDatabase = networked, .throttled = true, .account = "UniUserName"});
  On(*UnimEditJobno, "enter", [this] { UnimEditJobnoEnter(); });
  On(*UnimButJob, "click", [this] { UnimButJobClick(); }, {.waitsOnDatabase = networked});
  On(*UnimButCustomer, "click", [this] { UnimButCustomerClick(); });
}

void TMainmForm::WindowClosed() { UniConnection->SetConnected(false); }

void TMainmForm::UnimFormShow() { UnimTabLogin->SetFocus(); }

void TMainmForm::UniUserNameEnter() { UniUserName->Clear(); }

void TMainmForm::UniEPasswordEnter() { UniEPassword->Clear(); }

// Closes the previous result before binding new values, since a failed attempt returns with the
// query still open.
void TMainmForm::UniBLoginClick() {
  UniConnection->SetConnected(true);
  UniQueryGeneral->Close();
  UniQueryGeneral->ParamByName("Username").AsString(UniUserName->Text());
  UniQueryGeneral->ParamByName("Pass").AsString(UniEPassword->Text());
  UniQueryGeneral->Open();
  // Exactly one row counts as a login. The lookup returns a row per location link, so no match
  // gives 0 and a person with two links gives 2; both end here, with SCLocation and respperson
  // unchanged.
  if (UniQueryGeneral->RecordCount() != 1) {
    ReportFailedLogin(UniUserName->Text());
    UniLabelWelcome->Caption(kLoginFailed);
    return;
  }
  // The fields are read while the query is open; Close comes only after the last of them.
  const std::string fullName =
      UniQueryGeneral->FieldByName("E_First").AsString() + " " + UniQueryGeneral->FieldByName("E_Last").AsString();
  // The company is the location the worker is recorded against.
  SCLocation = UniQueryGeneral->FieldByName("company_id").AsInteger();
  respperson = UniQueryGeneral->FieldByName("respperson_id").AsInteger();
  UniLabelWelcome->Caption(kWelcomeBack + fullName);
  UniQueryGeneral->Close();
  UnimTabJob->TabVisible(true);
  UnimTabJob->Enabled(true);
  UnimTabJob->SetFocus();
  UnimTabController->ActivePage(*UnimTabJob);
}

// A failed check leaves "Invalid Job#" on the button, so entering the field again restores the
// caption along with the empty text.
void TMainmForm::UnimEditJobnoEnter() {
  UnimEditJobno->Clear();
  UnimButJob->Caption(kValidateJob);
}

void TMainmForm::UnimButJobClick() {
  UniQueryJob->Close();
  // If the conversion throws, the click ends here with the query closed and the customer controls
  // as they were; TSession::Run turns the exception into the answer's error text.
  const std::int32_t job = rtl::StrToInt(UnimEditJobno->Text());
  UniQueryJob->ParamByName("Jobno").AsInteger(job);
  UniQueryJob->Open();
  // The statement joins the schedule to its customer, so a schedule without a matching customer
  // gives 0 rows, just like an unknown number.
  if (UniQueryJob->RecordCount() == 1) {
    UnimEditCustomer->Visible(true);
    UnimButCustomer->Visible(true);
    UnimEditCustomer->Text(UniQueryJob->FieldByName("n_company").AsString());
    return;
  }
  // Clearing and hiding these controls keeps the customer of an earlier valid job from being
  // confirmed after a number that was not found.
  UnimButJob->Caption(kInvalidJob);
  UnimEditCustomer->Clear();
  UnimEditCustomer->Visible(false);
  UnimButCustomer->Visible(false);
}

void TMainmForm::UnimButCustomerClick() {
  CustomerName = UnimEditCustomer->Text();
  Jobno = rtl::StrToInt(UnimEditJobno->Text());
  // The sheet was created hidden and disabled, so both are switched on before it becomes active;
  // the camera starts last, when its sheet is the active one.
  UnimPictures->TabVisible(true);
  UnimPictures->Enabled(true);
  UnimTabController->ActivePage(*UnimPictures);
  UnimFSCamera1->Start();
}
