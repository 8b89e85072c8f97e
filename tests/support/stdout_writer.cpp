// Native routines for R's .C that write to standard output as package code may: through
// the C library's buffer without flushing it, or straight to a descriptor.
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern "C" void writeStdout(char **text) {
    std::fputs(*text, stdout);
}

extern "C" void writeDescriptor(char **text, int *fd) {
    ssize_t written = write(*fd, *text, std::strlen(*text));
    (void)written;
}
