// The results of the VM controller's operations and of VBoxManage runs, in one place: 0 for
// success; VirtualBox's own result codes (unsigned 32-bit values of 0x80000000 and up, read
// from VBoxManage's error text and held in an int); keldrun's own codes from -1000 down, which
// VirtualBox never gives; and the negative codes of support/errors.h.
#pragma once

/// VirtualBox result codes that keldrun treats specially.
constexpr int VBOX_E_OBJECT_NOT_FOUND = (int)0x80BB0001u;           ///< no such VM (or medium)
/// VBOX_E_INVALID_OBJECT_STATE: another session holds the VM (also right after a stop), or the
/// VM's state forbids the action (a pause or resume that can no longer be done).
constexpr int VBOX_E_INVALID_OBJECT_STATE_BUSY = (int)0x80BB0007u;
constexpr int VBOX_CO_E_SERVER_EXEC_FAILURE = (int)0x80080005u;      ///< VBoxSVC unreachable
constexpr int VBOX_RPC_S_SERVER_UNAVAILABLE = (int)0x800706BAu;      ///< VBoxSVC went away
constexpr int VBOX_E_ACCESSDENIED = (int)0x80070005u;                ///< "The object is not ready"
/// Linux (XPCOM) forms of an unreachable VirtualBox service.
constexpr int VBOX_NS_ERROR_FACTORY_NOT_REGISTERED = (int)0x80040154u;
constexpr int VBOX_NS_ERROR_CALL_FAILED = (int)0x800706BEu;

/// keldrun's own result of run_vm: clean up the VirtualBox environment and retry the task
/// later.
constexpr int ERR_VBOX_RETRY_LATER = -1000;
/// keldrun's own results of a VBoxManage run: VBoxManage failed without printing any result
/// code (a syntax error, "Machine ... is not currently running", an error line with exit
/// status 0...).
constexpr int ERR_VBM_NO_CODE = -1001;
/// A read (showvminfo, list hostinfo, --version...) that succeeded but printed nothing.
constexpr int ERR_VBM_EMPTY_ANSWER = -1002;
/// A query ended early because the client asked keldrun to quit or abort, or was lost.
constexpr int ERR_VBM_INTERRUPTED = -1003;
/// keldrun's own result of run_vm: the client asked keldrun to stop (quit or abort, or its
/// heartbeat was lost) before the VM was started; the VM was made ready and is not started.
constexpr int ERR_VBOX_STOP_REQUESTED = -1004;
