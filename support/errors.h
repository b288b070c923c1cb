// Error codes: 0 is success, failures are negative. Only the codes that keldrun, its runtime
// or its stand-ins return or compare are here. error_text() gives each code's text; the texts
// are part of the log output and must stay exactly as they are.
#pragma once

constexpr int ERR_SUCCESS = 0;
constexpr int ERR_MALLOC = -101;
constexpr int ERR_WRITE = -103;
constexpr int ERR_FWRITE = -105;
constexpr int ERR_FOPEN = -108;
constexpr int ERR_RENAME = -109;
constexpr int ERR_UNLINK = -110;
constexpr int ERR_XML_PARSE = -112;
constexpr int ERR_NULL_POINTER = -116;
constexpr int ERR_BUFFER_OVERFLOW = -118;
constexpr int ERR_OPEN = -121;
constexpr int ERR_FILE_TOO_BIG = -131;
constexpr int ERR_SHMGET = -144;
constexpr int ERR_SHMCTL = -145;
constexpr int ERR_SHMAT = -146;
constexpr int ERR_FORK = -147;
constexpr int ERR_EXEC = -148;
constexpr int ERR_NOT_EXITED = -149;
constexpr int ERR_SOCKET = -153;
constexpr int ERR_FCNTL = -154;
constexpr int ERR_NOT_FOUND = -161;
constexpr int ERR_KILL = -164;
constexpr int ERR_INVALID_PARAM = -178;
constexpr int ERR_SIGNAL_OP = -179;
constexpr int ERR_BIND = -180;
constexpr int ERR_TIMEOUT = -182;
constexpr int ERR_MKDIR = -192;
constexpr int ERR_FFLUSH = -216;
constexpr int ERR_FSYNC = -217;
constexpr int ERR_CHOWN = -223;
constexpr int ERR_CHMOD = -239;
constexpr int ERR_STAT = -240;

/// Text of `code`; a code without a text of its own gives "Error <code>". Unknown codes are
/// formatted into one static buffer, valid until the next such call (not thread-safe).
const char* error_text(int code);
