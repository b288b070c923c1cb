#include "support/files.h"

#include "support/errors.h"

char cirro_failed_file[4096];

bool file_exists(const char*) { return false; }
bool is_directory(const char*) { return false; }
bool is_symlink(const char*) { return false; }
int file_size(const char*, double& size) { size = 0; return ERR_NOT_FOUND; }
int make_dir(const char*) { return ERR_MKDIR; }
FILE* open_file(const char*, const char*, Clock&) { return nullptr; }
int delete_file(const char*, Clock&) { return ERR_UNLINK; }
int copy_file(const char*, const char*) { return ERR_FOPEN; }
int read_file_to_buffer(const char*, char*& out, size_t, bool) { out = nullptr; return ERR_NOT_FOUND; }
int read_file_to_string(const char*, std::string& out, size_t, bool) { out.clear(); return ERR_NOT_FOUND; }
int absolute_path(const char*, char* out) { out[0] = 0; return ERR_BUFFER_OVERFLOW; }
DIRREF open_directory(const char*) { return nullptr; }
bool next_directory_entry(DIRREF, std::string&) { return false; }
void close_directory(DIRREF) {}
int PATH_LOCK::lock(const char*) { return ERR_OPEN; }
int PATH_LOCK::unlock(const char*) { return 0; }
