/* File: bench/start_probe/stop_at_main.c
 * Preloaded into a program by start_probe_bench: the program ends where its main() would begin, after the
 * dynamic loader has mapped and relocated every object and every static initialiser has run, so the process's
 * time is its start before main(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>

typedef int (*MainFn)(int, char**, char**);
typedef int (*StartFn)(MainFn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);

static int endAtMain(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  _exit(0);
}

/* The C library's start calls the program's initialisers and then main; it is handed a main that ends. */
__attribute__((visibility("default"))) int __libc_start_main(MainFn main, int argc, char** argv, void (*init)(void),
                                                             void (*fini)(void), void (*rtldFini)(void), void* stack) {
  (void)main;
  StartFn real = (StartFn)dlsym(RTLD_NEXT, "__libc_start_main");
  if (real == NULL) _exit(127);
  return real(endAtMain, argc, argv, init, fini, rtldFini, stack);
}
