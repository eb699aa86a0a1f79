// Preloaded into a program under test: its Nth thread start
// (ORVANE_TEST_THREAD_FAULT=N, counted from 1) fails as the system fails
// one it has no room for, with EAGAIN; every other starts as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*thread_start)(pthread_t *, const pthread_attr_t *,
                            void *(*)(void *), void *);

static atomic_int starts;

int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                   void *(*routine)(void *), void *arg) {
  const char *nth = getenv("ORVANE_TEST_THREAD_FAULT");
  if (atomic_fetch_add(&starts, 1) + 1 == (nth != NULL ? atoi(nth) : 0))
    return EAGAIN;
  thread_start next = (thread_start)dlsym(RTLD_NEXT, "pthread_create");
  return next != NULL ? next(thread, attr, routine, arg) : ENOSYS;
}
