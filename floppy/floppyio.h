// The floppy channel: text passed between host and guest through a 28672-byte image file that
// the VM sees as a floppy disk. Each side owns one half of the image for its outgoing text and
// one control byte that is 1 while a message waits and 0 once the reader has taken it:
//
//   bytes 0 .. 14334       host -> guest data (NUL-terminated text, zero padded)
//   bytes 14335 .. 28669   guest -> host data
//   byte 28670             host -> guest control byte
//   byte 28671             guest -> host control byte
//
// The host side (keldrun) opens the image without flags; the guest side passes F_GUEST and
// the areas and control bytes swap roles. Errors are returned as negative codes and collected
// in error_text (newest first); with F_THROW they are thrown as FloppyIOException instead.
#pragma once

#include <exception>
#include <fstream>
#include <string>

class CLOCK;

namespace FloppyIONS {

/// Open flags, combined with "or".
enum {
  F_NORESET = 1,   ///< do not zero the image after opening
  F_NOCREATE = 2,  ///< open the existing image without truncating (a missing one is created)
  F_WAITSYNC = 4,  ///< wait for the other side after sending and before receiving
  F_THROW = 8,     ///< report errors by throwing FloppyIOException
  F_GUEST = 16,    ///< guest side: the two data areas and control bytes swap roles
};

/// Error codes of the channel.
enum {
  FPIO_ERR_IO = -1,        ///< the file stream is in a bad state
  FPIO_ERR_TIMEOUT = -2,   ///< the other side did not answer in time
  FPIO_ERR_CREATE = -3,    ///< the image could not be opened or created
  FPIO_ERR_NOTREADY = -4,  ///< an operation on a channel that already failed
};

class FloppyIOException : public std::exception {
 public:
  int code;
  std::string message;
  std::string text;  ///< message + ". Error code = " + code

  FloppyIOException(int code, const std::string& message);
  ~FloppyIOException() override;
  const char* what() const noexcept override;
};

class FloppyIO {
 public:
  int offset_in;
  int size_in;
  int offset_out;
  int size_out;
  int ctrl_in;
  int ctrl_out;
  bool synchronized;
  int timeout;  ///< seconds to wait for the other side; 0 waits for ever
  int error_code;
  std::string error_text;  ///< all error texts so far, newest first
  bool use_exceptions;
  std::fstream* stream;
  int image_size;

  /// Opens (and unless F_NORESET zeroes) the image. Never fails by return: check ready().
  /// `clock` times the waits for the other side (tests pass a fake one).
  FloppyIO(const char* filename, int flags, CLOCK& clock);
  virtual ~FloppyIO();

  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  /// No error so far and the stream is good.
  bool ready();
  /// Writes `data` (at most size_out - 1 bytes of it) into the outgoing area and raises the
  /// outgoing control byte. Returns the number of bytes sent or a negative code.
  int send(const std::string& data);
  /// Takes the text of the incoming area and lowers the incoming control byte. Returns the
  /// length of the text or a negative code.
  int receive(std::string& data);
  /// Zeroes the whole image.
  void reset();
  /// Waits until the byte at `offset` equals `state`, for at most `timeout` seconds (0: for
  /// ever). Returns 0 or a negative code.
  int wait_for_sync(int offset, char state, int timeout);
  /// Records an error: the code is kept and the text goes in front of the earlier ones.
  /// Throws with F_THROW; otherwise returns `code`.
  int set_error(int code, const std::string& text);
  /// Forgets every error and clears the stream's error state.
  void clear_error();

 private:
  void open_image(const char* filename, int flags);
  CLOCK* clock_;
};

}  // namespace FloppyIONS
