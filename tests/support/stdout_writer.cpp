// Native routines for R's .C that use standard output as package code may: write through
// the C library's buffer without flushing it, write straight to a descriptor, or close
// descriptors 1 and 2.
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

extern "C" void closeStandardDescriptors() {
    close(1);
    close(2);
}
