// keldrun's exit statuses with a name: what the client finds in the finish marker file (or,
// for the one direct return, in the process's status) and what each one means. Besides these,
// a task ends with the guest's status from its completion file, the VM process's status, or
// the error code of a failed step (a job file that cannot be read, a VM that cannot be made).
#pragma once

/// The job is done, or the guest shut the VM down when its work was done. A temporary exit
/// and a quit end the process with it too.
constexpr int STATUS_DONE = 0;
/// The client aborted the task, or the VM stopped before its time without a status of its own.
constexpr int STATUS_ABORTED = 194;
/// A crash signal arrived before any exit status was handed to the exit path.
constexpr int STATUS_CRASHED_BEFORE_ANY = 193;
/// A checkpoint shows that the task has already used its job duration: returned from main at
/// once, without the runtime's finish.
constexpr int STATUS_JOB_TIME_USED = 197;
/// The guest reported that it has not enough memory to finish the task.
constexpr int STATUS_GUEST_OUT_OF_MEMORY = 205;
/// VirtualBox's service failed while restoring the task's snapshot: the task cannot be recovered.
constexpr int STATUS_VBOXSVC_CRASHED = -148;
/// The processor's hardware acceleration is switched off in the firmware.
constexpr int STATUS_VTX_DISABLED = -148;
/// The VM needs hardware acceleration that the processor lacks (its configuration cannot run
/// on this host).
constexpr int STATUS_VTX_UNSUPPORTED = -178;
/// The VM went off before coming online without a recognised cause.
constexpr int STATUS_VM_DID_NOT_COME_UP = -148;
/// The working directory's path (the slot's, from which every path given to VirtualBox is
/// built) cannot be read: the start-up ends before VirtualBox is touched. ERR_BUFFER_OVERFLOW's
/// value, as for any path that cannot be made.
constexpr int STATUS_SLOT_PATH_UNREADABLE = -118;
/// This run could not carry out its ending: the slot cannot be written (its lock file cannot
/// be opened), or the marker file of a finish or a temporary exit could not be written (a
/// full disk, a read-only slot). No marker is left, so the client counts a failed run, not a
/// finished task, and starts the task again; its VM and files stay as they were, and the next
/// run takes the ending up again. The value is ERR_OPEN's (-121; 135 as a process status).
constexpr int STATUS_RUN_FAILED = -121;
