// Native routines for R's .C: an input handler, as packages add them (a GUI toolkit, a
// socket server), that raises an R error when its pipe holds a byte.
#define HAVE_SYS_SELECT_H
#include <R_ext/Error.h>
#include <R_ext/eventloop.h>
#include <fcntl.h>
#include <unistd.h>

static int ends[2] = {-1, -1};

static void failWhenPoked(void *) {
    char byte;
    while (read(ends[0], &byte, 1) > 0) {
    }
    Rf_error("the input handler failed");
}

extern "C" void addFailingHandler() {
    if (ends[0] >= 0 || pipe(ends) != 0) return;
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    addInputHandler(R_InputHandlers, ends[0], failWhenPoked, 90);
}

extern "C" void pokeHandler() {
    char byte = 1;
    ssize_t written = write(ends[1], &byte, 1);
    (void)written;
}
