// What a finished VBoxManage run means: pure functions of what it printed and how it exited.
//
//   - a run fails when it exits with a status other than 0, or exits 0 but prints a
//     "VBoxManage: error:" line (some versions exit 0 on VERR_VMX_NO_VMX). The one tolerance:
//     a startvm that says the VM "has been successfully started" succeeds whatever its exit
//     status (some versions exit 1 there);
//   - the result code of a failure is read from the error text only: the code of the
//     "Details: code NAME (0x...)" line, or else the first "(0x...)" of a "VBoxManage: error:"
//     line that is a failure code (0x80000000 and up; "exit code 0 (0x0)" is the VM process's
//     own status, not a result). "RPC_S_SERVER_UNAVAILABLE" in the error text gives
//     VBOX_RPC_S_SERVER_UNAVAILABLE. A failure without any code gets ERR_VBM_NO_CODE. A
//     successful run has result 0 whatever its output holds;
//   - the transient answers (VBM_TRANSIENT) are those worth asking again after a moment.
#pragma once

#include <string>

#include "support/process_run.h"
#include "vm/vbox_results.h"

/// The output of a VBoxManage run (support/process_run.h).
using VBM_OUTPUT = PROCESS_OUTPUT;

/// The result of a finished run (see the comment at the top): 0, a VirtualBox code, or
/// ERR_VBM_NO_CODE. `startvm` turns on the tolerance for a start that says it worked.
int vbm_read_result(const VBM_OUTPUT& output, bool startvm);
/// The result code of error text, as vbm_read_result reads it from standard error of a failed
/// run: 0 when it holds none.
int vbm_error_code(const std::string& error_text);
/// The "VBoxManage: error:" lines of `error_text` without their prefix, joined by " / "; or
/// the text itself, trimmed, when it has no such line. For one-line log messages.
std::string vbm_error_summary(const std::string& error_text);

/// Transient answers of VirtualBox: worth asking again after a moment.
enum class VBM_TRANSIENT {
  NONE,          ///< success, or a failure that asking again will not mend
  SESSION_LOCK,  ///< VBOX_E_INVALID_OBJECT_STATE_BUSY: another session holds the VM
  SERVICE_DOWN,  ///< VirtualBox's service unreachable (vbm_is_service_down)
  NOT_READY,     ///< VBOX_E_ACCESSDENIED: "The object is not ready"
  EMPTY_ANSWER,  ///< ERR_VBM_EMPTY_ANSWER
  TIMED_OUT,     ///< ERR_TIMEOUT: VBoxManage did not end within its deadline
};

/// Classifies a result of vbm_run_once / vbm_popen.
VBM_TRANSIENT vbm_transient_kind(int result);
/// True for every kind but NONE: a failure that may pass.
inline bool vbm_is_transient(int result) { return vbm_transient_kind(result) != VBM_TRANSIENT::NONE; }
/// True for the answers vbm_popen retries with doubling delays (all transient kinds but a
/// timeout).
bool vbm_is_busy(int result);
/// True for the codes of an unreachable VirtualBox service (Windows and Linux forms).
bool vbm_is_service_down(int result);
