/*
 * Checks how finished runs are judged, using error texts written out here and sample files read
 * from a directory. The first table feeds output, error text and exit status through
 * vbm_read_result, the second feeds bare codes through the classification, and the last test
 * covers the log summary. The functions under test keep no state, so rows can be added or
 * reordered freely. A row's description or code is printed when it fails.
 */
#include "vm/vbm_result.h"

#include <gtest/gtest.h>

#include <string>

#include "support/errors.h"
#include "support/test_dir.h"

namespace {

// The name is relative to KELDRUN_SAMPLES_DIR. The samples are read while the table is being
// built, before the first row is checked.
std::string read_sample(const char* name) {
  return slurp(std::string(KELDRUN_SAMPLES_DIR) + "/" + name);
}

// ---- exit status and result codes ----------------------------------------------------------

const char* kNotFound =
    "VBoxManage: error: Could not find a registered machine named 'cirro_1'\n"
    "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
    "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n";

// Several rows differ in one detail that decides the result. "exit code 0 (0x0)" comes before the
// Details line, yet 0x80004005 is found because Details lines are searched first. With "(0x1)"
// alone, the value lies below 0x80000000 and the result is ERR_VBM_NO_CODE. The
// NS_ERROR_FACTORY_NOT_REGISTERED text has no "Details: code", so its number is found by the
// second search, through the error lines.
TEST(VbmResult, ExitStatusAndErrorLinesDecideTheCodeComesFromTheErrorText) {
  struct Case {
    const char* what;
    // Kept apart because the stream matters: a code on standard output is ignored, and the text
    // about a successful start is looked for only there.
    std::string out, err;
    int exit_status;
    // Turns on the tolerance for a start that reports success. The same text with exit status 1
    // gives 0 when this is true and ERR_VBM_NO_CODE when it is false.
    bool startvm;
    // Unsigned, so that failure codes can be written as they appear in the messages; 0x80BB0001
    // does not fit in a positive int.
    unsigned int result;
  } cases[] = {
      {"success, a code in a description on standard output", "description=\"x (0x80bb0007)\"\n",
       "", 0, false, 0},
      {"failure with a Details line", "", kNotFound, 1, false, 0x80BB0001u},
      {"exit 0 with an error line (VERR_VMX_NO_VMX)", "",
       "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"
       "VBoxManage: error: Details: code E_FAIL (0x80004005), component ConsoleWrap\n",
       0, true, 0x80004005u},
      {"the VM process's exit code comes first, the Details code counts", "",
       "VBoxManage: error: The virtual machine 'vm' has terminated unexpectedly during startup "
       "with exit code 0 (0x0).  More details may be available in '/s/vm/Logs/VBox.log'\n"
       "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
       "interface IMachine\n",
       1, true, 0x80004005u},
      {"an exit code alone is no result code", "",
       "VBoxManage: error: The virtual machine 'vm' has terminated unexpectedly during startup "
       "with exit code 1 (0x1)\n",
       1, true, (unsigned)ERR_VBM_NO_CODE},
      {"syntax error: exit 2, no code", "",
       "VBoxManage: error: Unknown option: --bogus\nUsage:\n\nVBoxManage modifyvm ...\n", 2,
       false, (unsigned)ERR_VBM_NO_CODE},
      {"codeless error line with exit 0", "", "VBoxManage: error: Machine 'vm' is not currently "
       "running\n", 0, false, (unsigned)ERR_VBM_NO_CODE},
      {"non-zero exit without any text", "", "", 1, false, (unsigned)ERR_VBM_NO_CODE},
      {"an unknown --ostype (7.1): no code", "",
       "VBoxManage: error: Unknown or invalid guest OS type given.\n", 1, false,
       (unsigned)ERR_VBM_NO_CODE},
      {"no snapshots: exit 1, standard output only", "This machine does not have any snapshots\n",
       "", 1, false, (unsigned)ERR_VBM_NO_CODE},
      {"Linux service down: the code of a 'Code' error line", "",
       "VBoxManage: error: Failed to create the VirtualBox object!\n"
       "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
       "registered (extended info not available)\n"
       "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
       "start.\n",
       1, false, 0x80040154u},
      {"a code outside the error lines does not count", "", "Progress state: (0x80004005)\n", 1,
       false, (unsigned)ERR_VBM_NO_CODE},
      {"RPC_S_SERVER_UNAVAILABLE wins", "",
       "VBoxManage: error: Details: code (0x80bb0004) RPC_S_SERVER_UNAVAILABLE\n", 1, false,
       0x800706BAu},
      {"startvm that says it started, exit 1", "VM \"vm\" has been successfully started.\n", "",
       1, true, 0},
      {"the same text from another command is no success", "has been successfully started\n", "",
       1, false, (unsigned)ERR_VBM_NO_CODE},
      {"startvm that says it started but prints an error", "VM \"vm\" has been successfully "
       "started.\n", kNotFound, 1, true, 0x80BB0001u},
      {"Windows program name", "", read_sample("error-locked-startvm-windows-vunknown.txt"), 1,
       true, 0x80BB0007u},
      {"Windows service failure", "", read_sample("error-com-server-exec-failure-windows-4.3.txt"),
       1, false, 0x80080005u},
      {"7.0 not found", "", read_sample("error-vm-not-found-showvminfo-7.0.txt"), 1, false,
       0x80BB0001u},
      {"a real start", read_sample("startvm-headless-success-7.2.20.txt"), "", 0, true, 0},
  };
  for (const Case& c : cases) {
    // A new object for each row, so no text of the previous row is left in it.
    VBM_OUTPUT o;
    o.out = c.out;
    o.err = c.err;
    o.exit_status = c.exit_status;
    // The cast turns the negative int back into the form used in the table.
    EXPECT_EQ((unsigned int)vbm_read_result(o, c.startvm), c.result) << c.what;
  }
}

// Neighbouring codes can fall into different classes: 0x800706BE counts as an unreachable service
// and is retried, while 0x800706BA is NONE. The other failures without a kind, such as 0x80BB0001
// for a missing object, would only fail again.
TEST(VbmResult, TransientAnswersAreClassified) {
  struct Case {
    int result;
    VBM_TRANSIENT kind;
    // A column of its own because it does not follow from "kind is not NONE": ERR_TIMEOUT is
    // transient but not busy.
    bool busy;
  } cases[] = {
      {0, VBM_TRANSIENT::NONE, false},
      {(int)0x80BB0007u, VBM_TRANSIENT::SESSION_LOCK, true},
      {(int)0x80080005u, VBM_TRANSIENT::SERVICE_DOWN, true},
      {(int)0x80040154u, VBM_TRANSIENT::SERVICE_DOWN, true},
      {(int)0x800706BEu, VBM_TRANSIENT::SERVICE_DOWN, true},
      {(int)0x80070005u, VBM_TRANSIENT::NOT_READY, true},
      {ERR_VBM_EMPTY_ANSWER, VBM_TRANSIENT::EMPTY_ANSWER, true},
      {ERR_TIMEOUT, VBM_TRANSIENT::TIMED_OUT, false},
      {(int)0x80BB0001u, VBM_TRANSIENT::NONE, false},
      {(int)0x80004005u, VBM_TRANSIENT::NONE, false},
      {(int)0x800706BAu, VBM_TRANSIENT::NONE, false},  // the service crashed: not passing
      {ERR_VBM_NO_CODE, VBM_TRANSIENT::NONE, false},
      {ERR_VBM_INTERRUPTED, VBM_TRANSIENT::NONE, false},
      {ERR_FOPEN, VBM_TRANSIENT::NONE, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vbm_transient_kind(c.result), c.kind) << c.result;
    EXPECT_EQ(vbm_is_busy(c.result), c.busy) << c.result;
    // vbm_is_transient has no column, as it must agree with the kind in every row, the timeout
    // included.
    EXPECT_EQ(vbm_is_transient(c.result), c.kind != VBM_TRANSIENT::NONE) << c.result;
  }
}

// Covers both ways to a summary: error lines joined without their prefix, and plain text when
// there are none.
TEST(VbmResult, ErrorSummaryIsOneLine) {
  EXPECT_EQ(vbm_error_summary(kNotFound),
            "Could not find a registered machine named 'cirro_1' / Details: code "
            "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, interface "
            "IVirtualBox, callee nsISupports");
  // The line ends become blanks first and the ends are trimmed afterwards, so the line break
  // between the words survives as one blank and the outer blanks go.
  EXPECT_EQ(vbm_error_summary("  odd\ntext \n"), "odd text");
  // Text with nothing but blanks, or none at all, gives an empty summary.
  EXPECT_EQ(vbm_error_summary(""), "");
}

}  // namespace
