// Every text that the library shows, exactly as the system has always shown it.
#pragma once

namespace qv::msg {

// Captions
inline constexpr char kErrorCaption[] = "Quorvale Error";
// ReportError puts kErrorCaption on everything it shows, so a box with this caption has to be
// raised through ShowMessage directly.
inline constexpr char kDatabaseErrorCaption[] = "Quorvale Database Error";
// ShowShareWarning pairs this with QV_MB_OK and no icon, because the warning stops nothing:
// EnsureDbOpen goes on to open the database afterwards.
inline constexpr char kWarningCaption[] = "Quorvale Warning";
inline constexpr char kInstallationCaption[] = "Quorvale Installation";

// ReportError composes "%s (errno=%d)".
inline constexpr char kReportFormat[] = "%s (errno=%d)";

// Database access
inline constexpr char kReadDb[] = "Could not read from the Quorvale NetWork User Database.";
// No errno belongs in the text itself: passed through ReportError with errno 5, it gains "
// (errno=5)" at its end.
inline constexpr char kWriteDb[] = "Could not write to the Quorvale NetWork User Database.";
// "Network" and "DB" here against "NetWork" and "Database" above are part of the texts; making
// them uniform would change what is shown.
inline constexpr char kWriteDbShort[] = "Could not write to the Quorvale Network User DB";
inline constexpr char kAccessDb[] = "Could not access the Quorvale NetWork User Database.";
inline constexpr char kCannotOpenDb[] = "Cannot open Quorvale installation DataBase";
inline constexpr char kCannotCreateDb[] = "Cannot create Quorvale installation DataBase";

// INSTALL_NETWORK_DB
inline constexpr char kIml1a[] = "Could not write to the Quorvale Network User DB (iml 1 a)";
// The texts of this group differ only in the tag in parentheses, so the tag alone tells a reader
// which one was shown; keep each one distinct.
inline constexpr char kIml2[] = "Could not write to the Quorvale Network User DB (iml 2)";
inline constexpr char kIml3[] = "Could not write to the Quorvale Network User DB (iml 3)";
inline constexpr char kIml4[] = "Could not write to the Quorvale Network User DB (iml 4)";
inline constexpr char kIml5[] = "Could not write to the Quorvale Network User DB (iml 5)";
inline constexpr char kIml6[] = "Could not write to the Quorvale Network User DB (iml 6)";
inline constexpr char kIml7[] = "Could not write to the Quorvale Network User DB (iml 7)";
inline constexpr char kIml8[] = "Could not write to the Quorvale Network User DB (iml 8)";

// The in-use prompt: "%s\n%s\n%s\n"
inline constexpr char kInUse1[] = "The Quorvale User Database is in use.  You can";
// Continues the sentence that kInUse1 breaks off and runs on into kInUse3, so the three work only
// in this order. The format's \n parts the words at each join, which is why no piece ends in a
// space.
inline constexpr char kInUse2[] = "retry the operation now or you can rerun this";
inline constexpr char kInUse3[] = "program later.  Do you Want to retry Now?";

// The SHARE warning: "%s\n%s\n%s\n%s\n%s\n\n%s\n%s\n%s\n%s\n%s\n"
inline constexpr const char* kShareLines[10] = {
    "The DOS program SHARE must be running in order to access the",
    "Quorvale Network Database.  When you installed Quorvale,",
    "SHARE was added to your autoexec.bat file.  If SHARE is not",
    "in your autoexec.bat file, then add the following line:  SHARE",
    "to the file and then reboot your PC.",
    "If Share is not running, you will not be able to have your",
    "Quorvale options set automatically for you.  This will not",
    "prevent you from running Quorvale, but you will receive warning",
    "Messages such as this whenever you run Quorvale.  In order to",
    "prevent such warning messages, you should run SHARE.",
};

// Registration dialogs
inline constexpr char kFillInName[] = "You must fill in the Name!";

}  // namespace qv::msg
