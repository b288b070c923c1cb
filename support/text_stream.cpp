#include "support/text_stream.h"

MFILE::MFILE() : data(nullptr), len(0), f(nullptr) {}
MFILE::~MFILE() {}
int MFILE::write(const void*, size_t, size_t count) { return (int)count; }
int MFILE::vprintf(const char*, va_list) { return 0; }
int MFILE::printf(const char*, ...) { return 0; }
int MFILE::puts(const char*) { return 0; }
int MFILE::_putchar(char c) { return c; }
int MFILE::open(const char*, const char*) { return -108; }
int MFILE::flush() { return 0; }
int MFILE::close() { return 0; }
void TEXT_STREAM::init_file(FILE* file) { f = file; }
void TEXT_STREAM::init_mfile(MFILE* m) { mf = m; }
void TEXT_STREAM::init_buf_write(char* b, int size) { buf = b; len = size; }
void TEXT_STREAM::init_buf_read(const char* s) { cur = s; }
int TEXT_STREAM::printf(const char*, ...) { return 0; }
int TEXT_STREAM::vprintf(const char*, va_list) { return 0; }
int TEXT_STREAM::get_byte() { return EOF; }
void TEXT_STREAM::put_back(int) {}
char* TEXT_STREAM::read_line(char*, int) { return nullptr; }
