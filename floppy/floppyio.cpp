#include "floppy/floppyio.h"

#include <cmath>
#include <vector>

#include "support/clock.h"

namespace FloppyIONS {

namespace {
constexpr int kImageSize = 28672;   // 0x7000
constexpr double kPollStep = 0.25;  // seconds between two looks at a control byte
}  // namespace

FloppyIOException::FloppyIOException(int c, const std::string& m)
    : code(c), message(m), text(m + ". Error code = " + std::to_string(c)) {}

FloppyIOException::~FloppyIOException() = default;

const char* FloppyIOException::what() const noexcept { return text.c_str(); }


FloppyIO::FloppyIO(const char* filename, int flags, CLOCK& clock)
    : offset_in(0),
      size_in(0),
      offset_out(0),
      size_out(0),
      ctrl_in(0),
      ctrl_out(0),
      synchronized(false),
      timeout(5),
      error_code(0),
      use_exceptions(false),
      stream(nullptr),
      image_size(kImageSize),
      clock_(&clock) {
  try {
    open_image(filename, flags);
  } catch (...) {
    // With F_THROW the object never comes to life: its stream must not outlive it.
    delete stream;
    stream = nullptr;
    throw;
  }
}

void FloppyIO::open_image(const char* filename, int flags) {
  std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out | std::ios_base::binary;
  if (!(flags & F_NOCREATE)) mode |= std::ios_base::trunc;

  stream = new std::fstream();
  use_exceptions = (flags & F_THROW) != 0;

  // The stream is told to throw only once the image is open: a missing image must still be
  // created under F_NOCREATE, and an image that cannot be opened at all is reported as the
  // channel's own -3 (thrown as FloppyIOException with F_THROW).
  stream->open(filename, mode);

  bool reset_image = !(flags & F_NORESET);
  if (flags & F_NOCREATE) {
    if (!stream->is_open()) {
      stream->clear();
      stream->open(filename, mode | std::ios_base::trunc);
      if (!stream->is_open()) {
        set_error(FPIO_ERR_CREATE,
                  "Error while creating floppy I/O file, because it wasn't found even though "
                  "F_NOCREATE was specified!");
        return;
      }
      reset_image = true;  // a new image is always zeroed
    }
  } else if (!stream->is_open()) {
    set_error(FPIO_ERR_CREATE, "Error while creating floppy I/O file!");
    return;
  }

  if (use_exceptions) stream->exceptions(std::ios_base::failbit | std::ios_base::badbit);

  image_size = kImageSize;
  size_in = image_size / 2 - 1;
  size_out = image_size / 2 - 1;
  if (flags & F_GUEST) {
    offset_in = 0;
    offset_out = size_in;
    ctrl_in = size_in + size_out;
    ctrl_out = size_in + size_out + 1;
  } else {
    offset_out = 0;
    offset_in = size_out;
    ctrl_out = size_in + size_out;
    ctrl_in = size_in + size_out + 1;
  }
  synchronized = (flags & F_WAITSYNC) != 0;
  timeout = 5;

  if (reset_image) reset();
}

FloppyIO::~FloppyIO() {
  if (stream) {
    // A destructor must not throw, whatever the stream was told to do.
    stream->exceptions(std::ios_base::goodbit);
    stream->close();
    delete stream;
    stream = nullptr;
  }
}

bool FloppyIO::ready() { return error_code == 0 && stream && stream->good(); }

void FloppyIO::reset() {
  if (!ready()) {
    set_error(FPIO_ERR_NOTREADY, "Stream is not ready!");
    return;
  }
  std::vector<char> zeros(image_size, 0);
  stream->seekp(0);
  stream->write(zeros.data(), image_size);
  stream->flush();
}

int FloppyIO::send(const std::string& data) {
  std::vector<char> buffer(size_out > 0 ? size_out : 0, 0);
  if (!ready()) return set_error(FPIO_ERR_NOTREADY, "Stream is not ready!");

  size_t count = data.size();
  if (count > (size_t)(size_out - 1)) count = (size_t)(size_out - 1);
  data.copy(buffer.data(), count);

  if (!stream->good())
    return set_error(FPIO_ERR_IO, "I/O Stream reported no-good state while sending!");
  stream->seekp(offset_out);
  stream->write(buffer.data(), size_out);
  if (!stream->good())
    return set_error(FPIO_ERR_IO, "I/O Stream reported no-good state while sending!");

  char one = 1;
  stream->seekp(ctrl_out);
  stream->write(&one, 1);
  stream->flush();

  if (synchronized) {
    int rc = wait_for_sync(ctrl_out, 0, timeout);
    if (rc < 0) return rc;
  }
  return (int)count;
}

int FloppyIO::receive(std::string& data) {
  std::vector<char> buffer(size_in > 0 ? size_in : 0, 0);
  if (!ready()) return set_error(FPIO_ERR_NOTREADY, "Stream is not ready!");

  if (synchronized) {
    int rc = wait_for_sync(ctrl_in, 1, timeout);
    if (rc < 0) return rc;
  }
  if (!stream->good())
    return set_error(FPIO_ERR_IO, "I/O Stream reported no-good state while receiving!");

  stream->seekg(offset_in);
  stream->read(buffer.data(), size_in);

  char zero = 0;
  stream->seekp(ctrl_in);
  stream->write(&zero, 1);
  stream->flush();

  size_t length = 0;
  while (length < buffer.size() && buffer[length] != 0) ++length;
  data.assign(buffer.data(), length);
  return (int)length;
}

int FloppyIO::wait_for_sync(int offset, char state, int wait_timeout) {
  // The deadline is counted in whole seconds.
  double deadline = std::floor(clock_->monotonic()) + wait_timeout;
  for (;;) {
    if (wait_timeout != 0 && std::floor(clock_->monotonic()) > deadline)
      return set_error(FPIO_ERR_TIMEOUT, "Timed-out while waiting for sync!");
    if (!stream->good())
      return set_error(FPIO_ERR_IO, "I/O Stream reported no-good state while waiting for sync!");
    // The other side writes the byte in its own process (or machine); seeking drops what the
    // stream buffered, so the byte is read from the file again.
    stream->seekg(offset);
    char byte = 0;
    stream->read(&byte, 1);
    if (stream->good() && byte == state) return 0;
    clock_->sleep(kPollStep);
  }
}

int FloppyIO::set_error(int code, const std::string& text) {
  error_code = code;
  if (error_text.empty()) {
    error_text = text;
  } else {
    error_text = text + " (" + error_text + ")";
  }
  if (use_exceptions) throw FloppyIOException(code, text);
  return code;
}

void FloppyIO::clear_error() {
  error_code = 0;
  error_text.clear();
  if (stream) stream->clear();
}

}  // namespace FloppyIONS
